#pragma once

// AES128Key: the 128-bit key that signs and encrypts frames.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ferrowick::lorawan {

// A plain value: the 16 key bytes in the order they are written as text and
// handed to the cipher. It has no wire form. The text form is the secret
// itself: never log it. Every failing decoder leaves the value as it was.
struct AES128Key {
  std::array<uint8_t, 16> bytes{};

  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }

  // Hex digits of either case. Fails with the hex decoder's error or
  // "lorawan: exactly 16 bytes are expected".
  Error UnmarshalText(std::string_view text);

  auto operator<=>(const AES128Key&) const = default;
};

}  // namespace ferrowick::lorawan
