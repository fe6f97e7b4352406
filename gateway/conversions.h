#pragma once

// Pure conversions between the packet-forwarder objects and the packet
// model. Stateless; any thread (the statistics conversion takes the
// registry's read lock).

#include "api/gw/packet.h"
#include "common/result.h"
#include "gateway/registry.h"
#include "gateway/structs.h"
#include "gateway/udp_addr.h"
#include "lorawan/band/data_rate.h"

namespace ferrowick::gateway {

// LoRa for a text holding SF<n>BW<m> anywhere (leftmost match), FSK for a
// non-zero bit rate. Errors: "gateway: could not parse LoRa data rate",
// "gateway: could not convert spread factor to int: %s",
// "gateway: could not convert bandwith to int: %s",
// "gateway: could not convert DatR to DataRate, DatR is empty / modulation unknown".
Result<band::DataRate> newDataRateFromDatR(const DatR& d);

// "SF%dBW%d" for LORA; any other modulation gives its bit rate. Never fails.
DatR newDatRfromDataRate(const band::DataRate& r);

// Errors: "gateway: could not get DataRate from DatR: %s",
// "gateway: rxpk data is empty", "gateway: rxpk data longer than 255 bytes"
// (no radio frame is either), "gateway: could not base64 decode data: %s",
// "gateway: rxpk frequency out of range" (negative, or more Hz than 64 bits
// hold).
Result<gw::RXPacketBytes> newRXPacketFromRXPK(const lorawan::EUI64& mac, const RXPK& rxpk);

// The txpk of a downlink, refused where a packet forwarder would drop it
// without a word or send something else than asked. Errors (shared values):
// errTXModulation (neither LoRa nor FSK), errTXBitRate (FSK at 0 bit/s),
// errTXCodeRate (LoRa without one of 4/5 to 4/8), errTXFrequency (outside
// 137 to 1020 MHz, where no concentrator transmits), errTXPower (outside
// the forwarder's signed byte). Not immediate, it carries its tmst, 0
// included.
extern const Error errTXModulation, errTXBitRate, errTXCodeRate, errTXFrequency, errTXPower;
Result<TXPK> newTXPKFromTXPacket(const gw::TXPacketBytes& packet);

// Appends the IP text of `addr`, without an IPv6 zone, to the IP list unless
// the list already holds it.
void addIPToGatewayStatsPacket(gw::GatewayStatsPacket& stats, const UDPAddr& addr);

// The statistics record with the IPs of the datagram's sender and, for a
// gateway the registry knows, of its last PULL_DATA. Never fails.
gw::GatewayStatsPacket newGatewayStatsPacketFromStat(const lorawan::EUI64& mac, const Stat& stat,
                                                     const UDPAddr& from, const Registry& registry);

}  // namespace ferrowick::gateway
