#pragma once

// DevAddr: the 32-bit address a device uses in every data frame.

#include <array>
#include <cstddef>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ferrowick::lorawan {

// A plain value. Bytes are held most significant first, as the address is
// written in text; only the wire form (MarshalBinary / UnmarshalBinary)
// reverses them. Every failing decoder leaves the value as it was.
struct DevAddr {
  std::array<uint8_t, 4> bytes{};

  // The network identifier: the upper seven bits of the address (0-127).
  uint8_t NwkID() const { return bytes[0] >> 1; }

  // The four bytes least significant first. Never fails.
  std::vector<uint8_t> MarshalBinary() const;
  // The same four bytes written at `out`, for encoders that build a frame
  // or a crypto block in place.
  void WriteWire(uint8_t* out) const {
    for (size_t i = 0; i < 4; i++) out[i] = bytes[3 - i];
  }
  // Reads the wire form from the four bytes at `in`.
  void ReadWire(const uint8_t* in) {
    for (size_t i = 0; i < 4; i++) bytes[i] = in[3 - i];
  }

  // Exactly 4 bytes, least significant first; else
  // "lorawan: 4 bytes of data are expected".
  Error UnmarshalBinary(std::span<const uint8_t> data);

  // 8 lower-case hexadecimal digits, most significant byte first.
  std::string String() const;
  std::string MarshalText() const { return String(); }

  // Hex digits of either case, stored unreversed. Fails with the hex
  // decoder's error or "lorawan: exactly 4 bytes are expected".
  Error UnmarshalText(std::string_view text);

  auto operator<=>(const DevAddr&) const = default;
};

}  // namespace ferrowick::lorawan
