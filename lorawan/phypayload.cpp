#include "lorawan/phypayload.h"

#include <algorithm>
#include <cstring>

#include "common/base64.h"
#include "lorawan/aes.h"

namespace ferrowick::lorawan {

namespace {

const Error errNeed1 = Error::New("lorawan: 1 byte of data is expected");
const Error errNilPayload = Error::New("lorawan: MACPayload should not be nil");
const Error errAtLeast5 = Error::New("lorawan: at least 5 bytes needed to decode PHYPayload");
const Error errMustBeMACPayload = Error::New("lorawan: MACPayload must be of type *MACPayload");
const Error errEmptyPayload = Error::New("lorawan: MACPayload should not be empty");
const Error errShouldBeMACPayload = Error::New("lorawan: MACPayload should be of type *MACPayload");
const Error errMustBeJoinAccept =
    Error::New("lorawan: MACPayload value must be of type *JoinAcceptPayload");
const Error errMustBeData = Error::New("lorawan: MACPayload must be of type *DataPayload");
const Error errNotBlocks = Error::New("lorawan: plaintext must be a multiple of 16 bytes");
const Error errTooLong =
    Error::New("lorawan: at most 4080 bytes of frame payload can be encrypted");

constexpr size_t maxKeyStreamBlocks = 255;  // the block counter is one byte

bool isUplinkType(MType t) {
  return t == MType::JoinRequest || t == MType::UnconfirmedDataUp || t == MType::ConfirmedDataUp;
}

// The 16-byte block shared by B0 (tag 0x49, last byte the message length)
// and Ai (tag 0x01, last byte the block number), written at `b`.
void writeCounterBlock(uint8_t* b, uint8_t tag, bool uplink, const DevAddr& devAddr, uint32_t fCnt,
                       uint8_t last) {
  b[0] = tag;
  b[1] = b[2] = b[3] = b[4] = 0;
  b[5] = uplink ? 0 : 1;
  devAddr.WriteWire(b + 6);
  for (size_t i = 0; i < 4; i++) b[10 + i] = static_cast<uint8_t>(fCnt >> (8 * i));
  b[14] = 0;
  b[15] = last;
}

// In place; the caller has checked the length.
Error xorKeyStream(const AES128Key& key, bool uplink, const DevAddr& devAddr, uint32_t fCnt,
                   std::span<uint8_t> data) {
  // Counter blocks go through the cipher a chunk at a time: one call covers
  // any frame that fits a radio packet.
  constexpr size_t chunkBlocks = 16;
  std::array<uint8_t, chunkBlocks * 16> stream;
  std::array<uint8_t, 16> a;
  writeCounterBlock(a.data(), 0x01, uplink, devAddr, fCnt, 0);
  size_t block = 1;
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min(chunkBlocks, (data.size() - done + 15) / 16);
    for (size_t i = 0; i < n; i++) {
      std::memcpy(&stream[16 * i], a.data(), a.size());
      stream[16 * i + 15] = static_cast<uint8_t>(block++);
    }
    std::span<uint8_t> s(stream.data(), n * 16);
    if (Error err = internal::AESEncryptBlocks(key, s, s)) return err;
    const size_t len = std::min(n * 16, data.size() - done);
    uint8_t* d = data.data() + done;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t x, k;
      std::memcpy(&x, d + i, 8);
      std::memcpy(&k, &s[i], 8);
      x ^= k;
      std::memcpy(d + i, &x, 8);
    }
    for (; i < len; i++) d[i] ^= s[i];
    done += len;
  }
  return {};
}

Result<std::array<uint8_t, 4>> cmac4(const AES128Key& key,
                                     std::initializer_list<std::span<const uint8_t>> parts) {
  auto full = internal::AESCMAC(key, parts);
  if (!full) return Unexpected(full.error());
  return std::array<uint8_t, 4>{(*full)[0], (*full)[1], (*full)[2], (*full)[3]};
}

// The message a MIC covers is built in a per-thread buffer: a frame check
// then allocates nothing for it.
std::vector<uint8_t>& scratch() {
  thread_local std::vector<uint8_t> buf;
  buf.clear();
  return buf;
}

}  // namespace

Result<std::vector<uint8_t>> MHDR::MarshalBinary() const {
  return std::vector<uint8_t>{MarshalByte()};
}

Error MHDR::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  Major = static_cast<lorawan::Major>(data[0] & 0x03);
  MType = static_cast<lorawan::MType>(data[0] >> 5);
  return {};
}

bool PHYPayload::isUplink() const { return isUplinkType(MHDR.MType); }

Result<std::vector<uint8_t>> PHYPayload::MarshalBinary() const {
  if (!MACPayload) return Unexpected(errNilPayload);
  // The common data frame has its length known up front: one buffer of that
  // size, each byte written once.
  if (const auto* mac = internal::As<lorawan::MACPayload>(MACPayload.get())) {
    if (size_t size = mac->plainSize()) {
      std::vector<uint8_t> out(1 + size + MIC.size());
      out[0] = MHDR.MarshalByte();
      mac->writePlain(out.data() + 1);
      std::copy(MIC.begin(), MIC.end(), out.end() - static_cast<ptrdiff_t>(MIC.size()));
      return out;
    }
  }
  std::vector<uint8_t> out;
  out.reserve(64);
  out.push_back(MHDR.MarshalByte());
  if (Error err = MACPayload->AppendBinary(out)) return Unexpected(err);
  out.insert(out.end(), MIC.begin(), MIC.end());
  return out;
}

Error PHYPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() < 5) return errAtLeast5;
  (void)MHDR.UnmarshalBinary(data.first(1));
  switch (MHDR.MType) {
    case MType::JoinRequest:
      MACPayload = std::make_unique<JoinRequestPayload>();
      break;
    case MType::JoinAccept:
      MACPayload = std::make_unique<DataPayload>();
      break;
    default:
      MACPayload = std::make_unique<lorawan::MACPayload>();
      break;
  }
  if (Error err = MACPayload->UnmarshalBinary(isUplink(), data.subspan(1, data.size() - 5))) {
    return err;
  }
  std::copy(data.end() - 4, data.end(), MIC.begin());
  return {};
}

Result<std::string> PHYPayload::MarshalText() const {
  auto bytes = MarshalBinary();
  if (!bytes) return Unexpected(bytes.error());
  return Base64Encode(*bytes);
}

Error PHYPayload::UnmarshalText(std::string_view text) {
  auto bytes = Base64Decode(text);
  if (!bytes) return bytes.error();
  return UnmarshalBinary(*bytes);
}

Error PHYPayload::DecodeFRMPayloadToMACCommands() {
  auto* mac = internal::As<lorawan::MACPayload>(MACPayload.get());
  if (mac == nullptr) return errMustBeMACPayload;
  return mac->decodeFRMPayloadToMACCommands(isUplink());
}

// --- Message integrity ---

Result<std::array<uint8_t, 4>> PHYPayload::calculateMIC(const AES128Key& key) const {
  if (!MACPayload) return Unexpected(errEmptyPayload);
  const auto* mac = internal::As<lorawan::MACPayload>(MACPayload.get());
  if (mac == nullptr) return Unexpected(errShouldBeMACPayload);
  // B0 goes in front of the message in the same buffer, filled in once the
  // message length is known: the CMAC then takes one contiguous input. The
  // common frame of radio size is built on the stack, any other one in the
  // per-thread buffer.
  std::array<uint8_t, 16 + 256> local;
  std::span<uint8_t> msg;
  if (size_t size = mac->plainSize(); size != 0 && 17 + size <= local.size()) {
    local[16] = MHDR.MarshalByte();
    mac->writePlain(local.data() + 17);
    msg = std::span(local).first(17 + size);
  } else {
    std::vector<uint8_t>& buf = scratch();
    buf.resize(16);
    buf.push_back(MHDR.MarshalByte());
    if (Error err = mac->AppendBinary(buf)) return Unexpected(err);
    msg = buf;
  }
  writeCounterBlock(msg.data(), 0x49, isUplink(), mac->FHDR.DevAddr, mac->FHDR.FCnt,
                    static_cast<uint8_t>(msg.size() - 16));
  return cmac4(key, {msg});
}

Result<std::array<uint8_t, 4>> PHYPayload::calculateJoinRequestMIC(const AES128Key& key) const {
  std::vector<uint8_t>& msg = scratch();
  msg.push_back(MHDR.MarshalByte());
  if (Error err = MACPayload->AppendBinary(msg)) return Unexpected(err);
  return cmac4(key, {msg});
}

Result<std::array<uint8_t, 4>> PHYPayload::calculateJoinAcceptMIC(const AES128Key& key) const {
  return calculateJoinRequestMIC(key);  // the same message form: MHDR and plaintext
}

Result<std::array<uint8_t, 4>> PHYPayload::computeMIC(const AES128Key& key) const {
  // Data frames first: they are nearly all the traffic, and a type test that
  // matches is the cheap one.
  if (internal::As<lorawan::MACPayload>(MACPayload.get()) != nullptr) return calculateMIC(key);
  if (internal::As<JoinRequestPayload>(MACPayload.get()) != nullptr) {
    return calculateJoinRequestMIC(key);
  }
  if (internal::As<JoinAcceptPayload>(MACPayload.get()) != nullptr) {
    return calculateJoinAcceptMIC(key);
  }
  return calculateMIC(key);
}

Error PHYPayload::SetMIC(const AES128Key& key) {
  auto mic = computeMIC(key);
  if (!mic) return mic.error();
  MIC = *mic;
  return {};
}

Result<bool> PHYPayload::ValidateMIC(const AES128Key& key) const {
  auto mic = computeMIC(key);
  if (!mic) return Unexpected(mic.error());
  // Every byte is compared, whatever the first difference: the time taken
  // tells nothing about how much of a forged MIC was right.
  uint8_t diff = 0;
  for (size_t i = 0; i < MIC.size(); i++) diff |= static_cast<uint8_t>(MIC[i] ^ (*mic)[i]);
  return diff == 0;
}

// --- Frame payload encryption ---

Result<std::vector<uint8_t>> EncryptFRMPayload(const AES128Key& key, bool uplink,
                                               const DevAddr& devAddr, uint32_t fCnt,
                                               std::span<const uint8_t> data) {
  if (data.size() > maxKeyStreamBlocks * 16) return Unexpected(errTooLong);
  std::vector<uint8_t> out(data.begin(), data.end());
  if (Error err = xorKeyStream(key, uplink, devAddr, fCnt, out)) return Unexpected(err);
  return out;
}

Error PHYPayload::EncryptFRMPayload(const AES128Key& key) {
  auto* mac = internal::As<lorawan::MACPayload>(MACPayload.get());
  if (mac == nullptr) return errMustBeMACPayload;
  if (mac->FRMPayload.empty()) return {};
  const bool up = isUplink();
  const FHDR& h = mac->FHDR;
  // A single DataPayload (every received frame) is transformed where it is;
  // the result is the same one DataPayload the general path builds.
  if (mac->FRMPayload.size() == 1) {
    if (auto* data = internal::As<DataPayload>(mac->FRMPayload[0].get())) {
      if (data->Bytes.size() > maxKeyStreamBlocks * 16) return errTooLong;
      return xorKeyStream(key, up, h.DevAddr, h.FCnt, data->Bytes);
    }
  }
  std::vector<uint8_t> plain;
  if (Error err = mac->marshalPayload(plain)) return err;
  if (plain.size() > maxKeyStreamBlocks * 16) return errTooLong;
  if (Error err = xorKeyStream(key, up, h.DevAddr, h.FCnt, plain)) return err;
  mac->FRMPayload.clear();
  mac->FRMPayload.push_back(std::make_unique<DataPayload>(std::move(plain)));
  return {};
}

Error PHYPayload::DecryptFRMPayload(const AES128Key& key) {
  if (Error err = EncryptFRMPayload(key)) return err;
  auto* mac = static_cast<lorawan::MACPayload*>(MACPayload.get());  // checked above
  if (mac->FPort == uint8_t{0}) return mac->decodeFRMPayloadToMACCommands(isUplink());
  return {};
}

// --- Join accept encryption ---

Error PHYPayload::EncryptJoinAcceptPayload(const AES128Key& key) {
  const auto* ja = internal::As<JoinAcceptPayload>(MACPayload.get());
  if (ja == nullptr) return errMustBeJoinAccept;
  std::vector<uint8_t> buf;
  if (Error err = ja->AppendBinary(buf)) return err;
  buf.insert(buf.end(), MIC.begin(), MIC.end());
  // The network encrypts with the AES decryption function, so that a device
  // needs only the encryption function to read the join accept.
  if (Error err = internal::AESDecryptBlocks(key, buf, buf)) return err;
  std::copy(buf.end() - 4, buf.end(), MIC.begin());
  buf.resize(buf.size() - 4);
  MACPayload = std::make_unique<DataPayload>(std::move(buf));
  return {};
}

Error PHYPayload::DecryptJoinAcceptPayload(const AES128Key& key) {
  const auto* data = internal::As<DataPayload>(MACPayload.get());
  if (data == nullptr) return errMustBeData;
  std::vector<uint8_t> buf = data->Bytes;
  buf.insert(buf.end(), MIC.begin(), MIC.end());
  if (buf.size() % 16 != 0) return errNotBlocks;
  if (Error err = internal::AESEncryptBlocks(key, buf, buf)) return err;
  auto ja = std::make_unique<JoinAcceptPayload>();
  JoinAcceptPayload* target = ja.get();
  MACPayload = std::move(ja);
  std::copy(buf.end() - 4, buf.end(), MIC.begin());
  return target->UnmarshalBinary(isUplink(), std::span(buf).first(buf.size() - 4));
}

}  // namespace ferrowick::lorawan
