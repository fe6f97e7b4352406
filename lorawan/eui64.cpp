#include "lorawan/eui64.h"

#include <algorithm>

#include "common/hex.h"

namespace ferrowick::lorawan {

std::string EUI64::String() const { return HexEncode(bytes); }

std::string EUI64::MarshalText() const { return String(); }

Error EUI64::UnmarshalText(std::string_view text) {
  auto decoded = HexDecode(text);
  if (!decoded) return decoded.error();
  if (decoded->size() != bytes.size()) return Error::New("lorawan: exactly 8 bytes are expected");
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return {};
}

// Reverse iterators build the vector from the last stored byte to the first.
std::vector<uint8_t> EUI64::MarshalBinary() const { return {bytes.rbegin(), bytes.rend()}; }

Error EUI64::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != bytes.size()) return Error::New("lorawan: 8 bytes of data are expected");
  // Writes data.size() bytes, which the test above has fixed at 8.
  std::reverse_copy(data.begin(), data.end(), bytes.begin());
  return {};
}

}  // namespace ferrowick::lorawan
