#pragma once

// Shared decoding of the fixed-size identifier types (DevAddr, AES128Key):
// their text and database forms differ only in the length they demand.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/db_value.h"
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

template <size_t N>
Error ScanFixed(std::array<uint8_t, N>& bytes, const DBValue& value) {
  const auto* b = std::get_if<std::vector<uint8_t>>(&value);
  if (b == nullptr) return Error::New("lorawan: []byte type expected");
  if (b->size() != N) return Error::New("lorawan []byte must have length " + std::to_string(N));
  std::copy(b->begin(), b->end(), bytes.begin());
  return {};
}

}  // namespace ferrowick::lorawan::internal
