#pragma once

#include <cstdint>
#include <string>

namespace ferrowick::band {

// Modulation of a data rate: "LORA" or "FSK".
using Modulation = std::string;

inline constexpr const char* LoRaModulation = "LORA";
inline constexpr const char* FSKModulation = "FSK";

// Modulation and rate of a frame. SpreadFactor and Bandwidth (kHz) for LoRa,
// BitRate (bits per second) for FSK; the fields of the other kind are 0.
struct DataRate {
  band::Modulation Modulation;
  int64_t SpreadFactor = 0;
  int64_t Bandwidth = 0;
  int64_t BitRate = 0;

  bool operator==(const DataRate&) const = default;
};

}  // namespace ferrowick::band
