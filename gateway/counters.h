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
  // Peer-caused log lines (see peer_log.h) counted into a summary instead
  // of written, and sources the log let go of to make room.
  Counter peerLinesFolded;
  Counter peerSourcesEvicted;
};

// The counter slot for a TX_ACK's error text ("NONE" and no body are None).
TXACKError TXACKErrorFromText(std::string_view text);

}  // namespace ferrowick::gateway
