#include "lorawan/dev_addr.h"

#include <algorithm>

#include "common/hex.h"
#include "lorawan/fixed_bytes.h"

namespace ferrowick::lorawan {

std::vector<uint8_t> DevAddr::MarshalBinary() const { return {bytes.rbegin(), bytes.rend()}; }

Error DevAddr::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != bytes.size()) return Error::New("lorawan: 4 bytes of data are expected");
  std::reverse_copy(data.begin(), data.end(), bytes.begin());
  return {};
}

std::string DevAddr::String() const { return HexEncode(bytes); }

Error DevAddr::UnmarshalText(std::string_view text) {
  return internal::UnmarshalFixedText(bytes, text);
}

Error DevAddr::Scan(const DBValue& value) { return internal::ScanFixed(bytes, value); }

}  // namespace ferrowick::lorawan
