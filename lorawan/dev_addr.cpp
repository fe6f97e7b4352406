#include "lorawan/dev_addr.h"

#include <algorithm>

#include "common/hex.h"
#include "lorawan/fixed_bytes.h"

namespace ferrowick::lorawan {

std::vector<uint8_t> DevAddr::MarshalBinary() const {
  std::vector<uint8_t> out(bytes.size());
  WriteWire(out.data());
  return out;
}

Error DevAddr::UnmarshalBinary(std::span<const uint8_t> data) {
  // ReadWire reads four bytes without a bound, so the size is tested first.
  if (data.size() != bytes.size()) return Error::New("lorawan: 4 bytes of data are expected");
  ReadWire(data.data());
  return {};
}

std::string DevAddr::String() const { return HexEncode(bytes); }

Error DevAddr::UnmarshalText(std::string_view text) {
  return internal::UnmarshalFixedText(bytes, text);
}

}  // namespace ferrowick::lorawan
