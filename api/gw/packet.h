#pragma once

// The packet model: the only records that cross between the gateway side and
// the TTN side. Plain values; whoever hands one on no longer changes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "lorawan/band/data_rate.h"
#include "lorawan/eui64.h"

namespace ferrowick::gw {

// A point in time as a gateway reports it; nullopt is the zero time (the
// gateway reported none).
using Time = std::optional<TimePoint>;

// Reception metadata of one frame.
struct RXInfo {
  lorawan::EUI64 MAC;       // gateway that received the frame
  gw::Time Time;            // reception time, zero when the gateway gave none
  uint32_t Timestamp = 0;   // gateway's microsecond counter at reception
  int64_t Frequency = 0;    // Hz
  int64_t Channel = 0;      // concentrator channel
  int64_t RFChain = 0;      // radio chain
  int64_t CRCStatus = 0;    // 1 when the CRC was correct
  std::string CodeRate;     // e.g. "4/5"
  int64_t RSSI = 0;         // dBm
  double LoRaSNR = 0;       // dB
  int64_t Size = 0;         // payload size as the gateway reports it
  band::DataRate DataRate;  // modulation and rate
};

// One frame received by a gateway.
struct RXPacketBytes {
  gw::RXInfo RXInfo;
  std::vector<uint8_t> PHYPayload;  // as on air
};

// Transmission parameters of one frame.
struct TXInfo {
  lorawan::EUI64 MAC;          // gateway that is to transmit
  bool Immediately = false;    // at once instead of at Timestamp
  uint32_t Timestamp = 0;      // gateway counter value (µs) at which to transmit
  int64_t Frequency = 0;       // Hz
  int64_t Power = 0;           // dBm
  band::DataRate DataRate;     // modulation and rate
  std::string CodeRate;        // LoRa coding rate
  std::optional<bool> IPol;    // inverted polarity; absent lets the gateway side choose
};

// One frame that a gateway is to transmit.
struct TXPacketBytes {
  gw::TXInfo TXInfo;
  std::vector<uint8_t> PHYPayload;
};

// One statistics report of a gateway.
struct GatewayStatsPacket {
  lorawan::EUI64 MAC;
  gw::Time Time;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
  int64_t RXPacketsReceived = 0;
  int64_t RXPacketsReceivedOK = 0;
  int64_t TXPacketsReceived = 0;  // downlinks the gateway was given (dwnb)
  int64_t TXPacketsEmitted = 0;   // downlinks it transmitted (txnb)
  std::string Platform;
  std::string ContactEmail;
  std::string Description;
  std::vector<std::string> IP;  // the gateway's addresses as the bridge saw them, no zone
};

}  // namespace ferrowick::gw
