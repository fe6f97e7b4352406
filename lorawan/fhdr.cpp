/*
 * Encodes and decodes the frame header: address, control byte, 16-bit counter and optional
 * commands. Encoding appends to the caller's buffer, leaves room for seven fixed bytes, writes the
 * commands behind it and fills the room once their length is known. Decoding reads the fixed bytes
 * first and hands the rest to the command walk.
 */
#include "lorawan/fhdr.h"

#include "lorawan/mac_command_walk.h"

namespace ferrowick::lorawan {

namespace {
const Error errNeed1 = Error::New("lorawan: 1 byte of data is expected");
const Error errFOptsLen = Error::New("lorawan: max value of FOptsLen is 15");
const Error errFOptsBytes = Error::New("lorawan: max number of FOpts bytes is 15");
const Error errAtLeast7 = Error::New("lorawan: at least 7 bytes are expected");
}  // namespace

uint8_t FCtrl::flagBits() const {
  return static_cast<uint8_t>((ADR ? 0x80 : 0) | (ADRACKReq ? 0x40 : 0) | (ACK ? 0x20 : 0) |
                              (FPending ? 0x10 : 0));
}

Result<uint8_t> FCtrl::marshalByte() const {
  // The length has four bits; a larger value would spill into the flag bits.
  if (fOptsLen > 15) return Unexpected(errFOptsLen);
  return static_cast<uint8_t>(flagBits() | fOptsLen);
}

void FCtrl::unmarshalByte(uint8_t b) {
  ADR = b & 0x80;
  ADRACKReq = b & 0x40;
  ACK = b & 0x20;
  FPending = b & 0x10;
  // For example, 0x83 gives ADR set and a length of 3.
  fOptsLen = b & 0x0F;
}

Result<std::vector<uint8_t>> FCtrl::MarshalBinary() const {
  auto b = marshalByte();
  if (!b) return Unexpected(b.error());
  return std::vector<uint8_t>{*b};
}

Error FCtrl::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  unmarshalByte(data[0]);
  return {};
}

Result<std::vector<uint8_t>> FHDR::MarshalBinary() const {
  std::vector<uint8_t> out;
  if (Error err = AppendBinary(out)) return Unexpected(err);
  return out;
}

Error FHDR::AppendBinary(std::vector<uint8_t>& out) const {
  size_t mark = out.size();
  // The commands go in place first, so that their length is known before the
  // FCtrl byte in front of them is written.
  constexpr size_t headerSize = 7;
  out.resize(mark + headerSize);
  for (const MACCommand& command : FOpts) {
    if (Error err = command.AppendBinary(out)) {
      // Drops the reserved room and any commands already encoded, so the caller's buffer is as it
      // was.
      out.resize(mark);
      return err;
    }
  }
  // With one byte in the buffer beforehand and three bytes of commands, this is 11 - 1 - 7 = 3.
  size_t optsLen = out.size() - mark - headerSize;
  if (optsLen > 15) {
    out.resize(mark);
    return errFOptsBytes;
  }
  // The pointer is taken after the last append, since growth can move the buffer.
  writeHeader(out.data() + mark, static_cast<uint8_t>(optsLen));
  return {};
}

void FHDR::writeHeader(uint8_t* h, uint8_t optsLen) const {
  DevAddr.WriteWire(h);
  // Uses the measured length, not the fOptsLen a decoder may have left; callers keep it at 15 or
  // less.
  h[4] = FCtrl.flagBits() | optsLen;
  h[5] = static_cast<uint8_t>(FCnt);
  h[6] = static_cast<uint8_t>(FCnt >> 8);
}

Error FHDR::UnmarshalBinary(bool uplink, std::span<const uint8_t> data) {
  if (data.size() < 7) return errAtLeast7;
  DevAddr.ReadWire(data.data());
  FCtrl.unmarshalByte(data[4]);
  FCnt = uint32_t{data[5]} | uint32_t{data[6]} << 8;
  // Nearly every frame has no FOpts: it skips the set-up of the walk.
  if (data.size() == 7) return {};
  // The fixed fields are already stored when the walk starts, so they stay changed if it fails.
  return internal::WalkMACCommands(uplink, data.subspan(7),
                                   [this](MACCommand&& c) { FOpts.push_back(std::move(c)); });
}

}  // namespace ferrowick::lorawan
