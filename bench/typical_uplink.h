#pragma once

// A typical uplink of a gateway (SF7 BW125, 23 bytes), the one frame every
// TTN-side benchmark sends, so that their figures compare.

#include "api/gw/packet.h"
#include "lorawan/eui64.h"

namespace ferrowick::bench {

inline gw::RXPacketBytes TypicalUplink(const lorawan::EUI64& mac) {
  gw::RXPacketBytes f;
  f.RXInfo.MAC = mac;
  f.RXInfo.Timestamp = 123456;
  f.RXInfo.Frequency = 868100000;
  f.RXInfo.CodeRate = "4/5";
  f.RXInfo.RSSI = -60;
  f.RXInfo.LoRaSNR = 7.5;
  f.RXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
  f.PHYPayload.assign(23, 0x40);
  return f;
}

}  // namespace ferrowick::bench
