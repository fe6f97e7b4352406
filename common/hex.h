#pragma once

// Hexadecimal text of byte strings.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ferrowick {

// Lower-case digits, two per byte.
std::string HexEncode(std::span<const uint8_t> bytes);

// Accepts upper- and lower-case digits. Fails with
// "encoding/hex: odd length hex string" or
// "encoding/hex: invalid byte: U+0067 'g'" (the first offending character).
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace ferrowick
