#pragma once

#include <cstdint>

namespace ferrowick::band {

// Modulation of a data rate; None for a record that names neither.
enum class Modulation : uint8_t { None, LoRa, FSK };

inline constexpr Modulation LoRaModulation = Modulation::LoRa;
inline constexpr Modulation FSKModulation = Modulation::FSK;

// "LORA", "FSK", or the empty text for None.
inline const char* ModulationText(Modulation m) {
  switch (m) {
    case Modulation::LoRa: return "LORA";
    case Modulation::FSK: return "FSK";
    default: return "";
  }
}

// Modulation and rate of a frame. SpreadFactor and Bandwidth (kHz) for LoRa,
// BitRate (bits per second) for FSK; the fields of the other kind are 0.
struct DataRate {
  band::Modulation Modulation = band::Modulation::None;
  int64_t SpreadFactor = 0;
  int64_t Bandwidth = 0;
  int64_t BitRate = 0;

  bool operator==(const DataRate&) const = default;
};

}  // namespace ferrowick::band
