#pragma once

// Shared decoding of the fixed-size identifier types (DevAddr, AES128Key):
// their text forms differ only in the length they demand.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/hex.h"

namespace ferrowick::lorawan::internal {

template <size_t N>
Error UnmarshalFixedText(std::array<uint8_t, N>& bytes, std::string_view text) {
  auto decoded = HexDecode(text);
  if (!decoded) return decoded.error();
  if (decoded->size() != N) {
    return Error::New("lorawan: exactly " + std::to_string(N) + " bytes are expected");
  }
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return {};
}

}  // namespace ferrowick::lorawan::internal
