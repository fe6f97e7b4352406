#pragma once

// What the gateway side counts for its operator. Owned by the gateway
// Backend, readable through its Counters() accessor for the backend's
// lifetime; every member is thread-safe and costs one relaxed add.

#include <string_view>

#include "common/counter.h"

namespace ferrowick::gateway {

// Datagrams by the type in their header.
enum class DatagramType { PushData, PullData, TXACK, Other, Count };

// Why a received datagram was not handled.
enum class DropReason {
  Backlog,          // no room for its records; left unacknowledged
  FairShare,        // its source address sent more than its share
  NewGatewayLimit,  // a new gateway identifier beyond its address's allowance
  Malformed,        // refused by the header check or a reader
  Count
};

// The verdict of a TX_ACK.
enum class TXACKError {
  None,
  TooLate,
  TooEarly,
  CollisionPacket,
  CollisionBeacon,
  TXFreq,
  TXPower,
  GPSUnlocked,
  Other,
  Count
};

// Why a received frame was not handed on.
enum class UplinkRefusal { CRC, NoCRC, Invalid, Count };

// Why a downlink was refused before it went out (see newTXPKFromTXPacket).
enum class DownlinkRefusal { Modulation, BitRate, CodeRate, Frequency, Power, Count };

struct Counters {
  // Datagrams that reached the protocol handler, by type; those cut by
  // their address's fair share count only as dropped.
  CounterVec<DatagramType> datagramsReceived;
  CounterVec<DropReason> datagramsDropped;
  Counter framesReceived;     // rxpk with a good CRC
  Counter framesCRCDropped;   // rxpk whose CRC failed or is absent
  Counter framesRefused;      // rxpk that cannot be converted (a bad field, data empty or too long)
  Counter statsReceived;      // stat objects
  Counter downlinksSent;      // PULL_RESP datagrams written to the socket
  CounterVec<DownlinkRefusal> downlinksRefused;
  CounterVec<TXACKError> txACKs;
  Gauge knownGateways;        // identifiers admitted and not yet forgotten
  // Time on air of the frames handed on and of the downlinks sent, in
  // nanoseconds (see api/gw/airtime.h); frames of a rate no radio sends add
  // none.
  Counter uplinkAirtimeNanos;
  Counter downlinkAirtimeNanos;
  // Peer-caused log lines (see peer_log.h) counted into a summary instead
  // of written, and sources the log let go of to make room.
  Counter peerLinesFolded;
  Counter peerSourcesEvicted;
};

// The counter slot for a TX_ACK's error text ("NONE" and no body are None).
TXACKError TXACKErrorFromText(std::string_view text);

// The texts of the reasons, for the metrics' labels and the per-gateway
// view: TX_ACK errors as the packet forwarder writes them, the others in
// lower case with underscores.
inline std::string_view UplinkRefusalText(UplinkRefusal r) {
  switch (r) {
    case UplinkRefusal::CRC: return "crc";
    case UplinkRefusal::NoCRC: return "no_crc";
    case UplinkRefusal::Invalid: return "invalid";
    case UplinkRefusal::Count: break;
  }
  return "";
}

inline std::string_view DownlinkRefusalText(DownlinkRefusal r) {
  using R = DownlinkRefusal;
  switch (r) {
    case R::Modulation: return "modulation_unknown";
    case R::BitRate: return "fsk_bit_rate_zero";
    case R::CodeRate: return "coding_rate_unknown";
    case R::Frequency: return "frequency_out_of_range";
    case R::Power: return "power_out_of_range";
    case R::Count: break;
  }
  return "";
}

inline std::string_view TXACKErrorText(TXACKError e) {
  using E = TXACKError;
  switch (e) {
    case E::None: return "NONE";
    case E::TooLate: return "TOO_LATE";
    case E::TooEarly: return "TOO_EARLY";
    case E::CollisionPacket: return "COLLISION_PACKET";
    case E::CollisionBeacon: return "COLLISION_BEACON";
    case E::TXFreq: return "TX_FREQ";
    case E::TXPower: return "TX_POWER";
    case E::GPSUnlocked: return "GPS_UNLOCKED";
    case E::Other: return "OTHER";
    case E::Count: break;
  }
  return "";
}

}  // namespace ferrowick::gateway
