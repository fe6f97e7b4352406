#pragma once

// MType and Major: what the first byte of every PHY payload says.

#include <cstdint>
#include <string>

namespace ferrowick::lorawan {

// The message type. 0-7 are meaningful; any other value is carried as is.
enum class MType : uint8_t {
  JoinRequest = 0,
  JoinAccept = 1,
  UnconfirmedDataUp = 2,
  UnconfirmedDataDown = 3,
  ConfirmedDataUp = 4,
  ConfirmedDataDown = 5,
  RFU = 6,
  Proprietary = 7,
};

// The name of the type ("JoinRequest", ...), or "MType(%d)" for others.
std::string String(MType t);

// The major version; passed through without validation.
enum class Major : uint8_t {
  LoRaWANR1 = 0,
};

}  // namespace ferrowick::lorawan
