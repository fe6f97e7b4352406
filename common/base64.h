#pragma once

// Standard Base64 (RFC 4648 alphabet, with padding).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ferrowick {

void AppendBase64(std::string& out, std::span<const uint8_t> bytes);
std::string Base64Encode(std::span<const uint8_t> bytes);

// Strict decoding: padding is required and nothing but the alphabet is
// accepted, except carriage returns and line feeds, which are skipped.
// Fails with "illegal base64 data at input byte %d" (offset in `text`).
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace ferrowick
