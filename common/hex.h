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

// Accepts upper- and lower-case digits. Fails with "odd number of hex
// digits" or, for the first character that is no digit, "not a hex digit:
// 'g'" ("not a hex digit: byte 0x0A" for one that cannot be printed).
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace ferrowick
