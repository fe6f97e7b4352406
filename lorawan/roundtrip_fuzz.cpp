// Decode, encode, decode again and encode again: whatever the library
// decodes and agrees to encode must come back to the same bytes on the
// second pass (the first may drop what decoders ignore, such as reserved
// bits or FOpts bytes after an unknown command). The first input byte says
// whether port-0 payloads are turned into MAC commands and whether a join
// accept is decrypted and encrypted again on the way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "common/plain_log.h"
#include "lorawan/phypayload.h"

using namespace ferrowick;
using namespace ferrowick::lorawan;

namespace {

const AES128Key key{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// One pass: decode, the chosen transformations, encode. nullopt when the
// library refuses the bytes at any step.
std::optional<std::vector<uint8_t>> pass(std::span<const uint8_t> in, uint8_t mode) {
  PHYPayload p;
  if (p.UnmarshalBinary(in)) return std::nullopt;
  auto* mac = dynamic_cast<MACPayload*>(p.MACPayload.get());
  if ((mode & 1) && mac != nullptr && mac->FPort == uint8_t{0} && mac->FRMPayload.size() == 1) {
    if (p.DecodeFRMPayloadToMACCommands()) return std::nullopt;
  }
  if ((mode & 2) && p.MHDR.MType == MType::JoinAccept) {
    if (p.DecryptJoinAcceptPayload(key)) return std::nullopt;
    (void)p.ValidateMIC(key);
    if (p.EncryptJoinAcceptPayload(key)) return std::nullopt;
  }
  auto out = p.MarshalBinary();
  if (!out) return std::nullopt;
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static log::DiscardSink discard;
  SetPlainLogSink(&discard);
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  auto first = pass(std::span(data + 1, size - 1), mode);
  if (!first) return 0;
  auto second = pass(*first, mode);
  if (!second || *second != *first) std::abort();
  return 0;
}
