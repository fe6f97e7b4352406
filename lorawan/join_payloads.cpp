/*
 * Encodes and decodes the join request, the join accept and its channel list. Each encoder appends
 * to the caller's buffer and leaves it at its old length on failure. Decoders test the total size
 * first, which makes the fixed offsets and the inner decodes of fixed slices valid. Multi-byte
 * fields are reversed on the way out and again on the way in.
 */
#include "lorawan/join_payloads.h"

namespace ferrowick::lorawan {

namespace {
const Error errFrequencyStep = Error::New("lorawan: frequency must be a multiple of 100");
const Error errFrequencyMax = Error::New("lorawan: max value of frequency is 2^24-1");
const Error errNeed16 = Error::New("lorawan: 16 bytes of data are expected");
const Error errNeed18 = Error::New("lorawan: 18 bytes of data are expected");
const Error errRXDelay = Error::New("lorawan: the max value of RXDelay is 15");
const Error errJoinAcceptSize =
    Error::New("lorawan: 12 or 28 bytes of data are expected (28 bytes if CFList is present)");
}  // namespace

Error CFList::AppendBinary(std::vector<uint8_t>& out) const {
  // All five frequencies are tested before the first byte is written, so a failure needs no
  // rollback here.
  for (uint32_t freq : *this) {
    if (freq % 100 != 0) return errFrequencyStep;
    if (freq / 100 > (1u << 24) - 1) return errFrequencyMax;
  }
  for (uint32_t freq : *this) {
    // Units of 100 Hz in three bytes, lowest first: 867100000 becomes 8671000, or 0x844F18,
    // written as 18 4f 84.
    uint32_t v = freq / 100;
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
  }
  out.push_back(0);
  return {};
}

Result<std::vector<uint8_t>> CFList::MarshalBinary() const {
  std::vector<uint8_t> out;
  if (Error err = AppendBinary(out)) return Unexpected(err);
  return out;
}

Error CFList::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 16) return errNeed16;
  // Five groups of three bytes use indexes 0 to 14. The largest result, (2^24 - 1) * 100 =
  // 1677721500, still fits 32 bits.
  for (size_t i = 0; i < size(); i++) {
    (*this)[i] =
        (uint32_t{data[3 * i]} | uint32_t{data[3 * i + 1]} << 8 | uint32_t{data[3 * i + 2]} << 16) *
        100;
  }
  return {};
}

Error JoinRequestPayload::AppendBinary(std::vector<uint8_t>& out) const {
  out.insert(out.end(), AppEUI.bytes.rbegin(), AppEUI.bytes.rend());
  out.insert(out.end(), DevEUI.bytes.rbegin(), DevEUI.bytes.rend());
  // Index 0 is the most significant byte, so it goes last.
  out.push_back(DevNonce[1]);
  out.push_back(DevNonce[0]);
  return {};
}

Error JoinRequestPayload::UnmarshalBinary(bool, std::span<const uint8_t> data) {
  if (data.size() != 18) return errNeed18;
  (void)AppEUI.UnmarshalBinary(data.subspan(0, 8));
  (void)DevEUI.UnmarshalBinary(data.subspan(8, 8));
  DevNonce[1] = data[16];
  DevNonce[0] = data[17];
  return {};
}

Error JoinAcceptPayload::AppendBinary(std::vector<uint8_t>& out) const {
  // This test and the settings encoding come before any append, so their failures leave the buffer
  // untouched.
  if (RXDelay > 15) return errRXDelay;
  auto settings = DLSettings.MarshalByte();
  if (!settings) return settings.error();
  size_t mark = out.size();
  out.insert(out.end(), AppNonce.rbegin(), AppNonce.rend());
  out.insert(out.end(), NetID.rbegin(), NetID.rend());
  out.insert(out.end(), DevAddr.bytes.rbegin(), DevAddr.bytes.rend());
  out.push_back(*settings);
  out.push_back(RXDelay);
  if (CFList) {
    if (Error err = CFList->AppendBinary(out)) {
      // The list writes nothing when it fails, but the 12 fixed bytes are already in and must go.
      out.resize(mark);
      return err;
    }
  }
  return {};
}

Error JoinAcceptPayload::UnmarshalBinary(bool, std::span<const uint8_t> data) {
  if (data.size() != 12 && data.size() != 28) return errJoinAcceptSize;
  for (size_t i = 0; i < 3; i++) {
    // Both fields are three bytes long, so one loop reverses them: input byte 0 lands in
    // AppNonce[2] and byte 3 in NetID[2].
    AppNonce[2 - i] = data[i];
    NetID[2 - i] = data[3 + i];
  }
  (void)DevAddr.UnmarshalBinary(data.subspan(6, 4));
  DLSettings.UnmarshalByte(data[10]);
  RXDelay = data[11];
  if (data.size() == 28) {
    // Creates the list, replacing one already held, before its five entries are filled.
    CFList.emplace();
    (void)CFList->UnmarshalBinary(data.subspan(12, 16));
  }
  return {};
}

}  // namespace ferrowick::lorawan
