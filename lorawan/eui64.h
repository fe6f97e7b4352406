#pragma once

// EUI64: the 8-byte identifier of gateways, applications and devices.

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ferrowick::lorawan {

// Bytes are held most significant first, in the order of the text form. Only
// the binary (LoRaWAN wire) form reverses them.
struct EUI64 {
  std::array<uint8_t, 8> bytes{};

  // 16 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const;

  // Hex digits of either case. Fails with the hex decoder's error, or with
  // "lorawan: exactly 8 bytes are expected"; on failure the value is kept.
  Error UnmarshalText(std::string_view text);

  // The 8 bytes least significant first.
  std::vector<uint8_t> MarshalBinary() const;

  // Exactly 8 bytes, least significant first; else
  // "lorawan: 8 bytes of data are expected".
  Error UnmarshalBinary(std::span<const uint8_t> data);

  auto operator<=>(const EUI64&) const = default;
  // One 8-byte comparison: the defaulted form compares the array through a
  // call to memcmp, on every lookup of a gateway's state.
  bool operator==(const EUI64& o) const noexcept { return std::memcmp(bytes.data(), o.bytes.data(), 8) == 0; }
};

}  // namespace ferrowick::lorawan

template <>
struct std::hash<ferrowick::lorawan::EUI64> {
  size_t operator()(const ferrowick::lorawan::EUI64& e) const noexcept {
    uint64_t v = 0;
    for (uint8_t b : e.bytes) v = v << 8 | b;
    return std::hash<uint64_t>{}(v);
  }
};
