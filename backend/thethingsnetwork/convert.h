#pragma once

// Conversions between the packet model and the router's messages. Pure
// functions: no I/O, no clock of their own, no failure.

#include <optional>

#include "api/gw/packet.h"
#include "backend/thethingsnetwork/account.h"
#include "common/clock.h"
#include "proto/gateway.pb.h"
#include "proto/router.pb.h"

namespace ferrowick::thethingsnetwork {

// The uplink message of a received frame. A reception time more than 60 s
// away from `now` (either way), or none, is sent as 0.
router::UplinkMessage convertRXPacket(const gw::RXPacketBytes& frame, TimePoint now);
// The same, written over `msg`, which may hold an earlier frame's message:
// the result equals convertRXPacket's, and a message reused so allocates
// nothing once its strings have grown to size.
void convertRXPacketInto(const gw::RXPacketBytes& frame, TimePoint now, router::UplinkMessage& msg);

// The status message of a statistics record, starting from a copy of
// `statusTemplate` (bridge, region and rtt as injected).
gateway::Status convertStatsPacket(const gateway::Status& statusTemplate,
                                   const gw::GatewayStatsPacket& stats);

// Fills what the gateway left empty from its account record: location and
// altitude when there is no gps, description, platform (brand and model).
void completeStatusFromSettings(gateway::Status& status, const AccountGateway& settings);

// Why a downlink could not become a transmission.
enum class DownlinkProblem {
  None,
  NotLoRaWAN,
  InvalidDataRate,
  NoGatewayConfiguration,
  PayloadTooLong,  // over 255 bytes: no LoRa frame is longer
  InvalidPower,    // outside -128 to 127 dBm: the forwarder reads its field as one signed byte
  ZeroFrequency,
};

// The transmission of a router downlink for the gateway `mac`, or the
// problem that keeps it from being one.
struct DownlinkConversion {
  std::optional<gw::TXPacketBytes> packet;
  DownlinkProblem problem = DownlinkProblem::None;
};
DownlinkConversion newTXPacketFromDownlink(const lorawan::EUI64& mac,
                                           const router::DownlinkMessage& msg);

}  // namespace ferrowick::thethingsnetwork
