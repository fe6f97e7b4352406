#pragma once

// The packet-forwarder protocol without a socket: one datagram and its
// source in; acknowledgements, records and registry changes out. The socket
// loops feed it; tests call it directly.
//
// Per datagram, in this order: the header check, the reader, the identity
// limit (Admission) for PUSH_DATA and PULL_DATA, then for PUSH_DATA room
// for its records in the record queues — reserved before the acknowledgement
// is built, so that nothing acknowledged is dropped for lack of room — and
// for PULL_DATA the registry update (where onNew runs). A datagram refused
// at any step gets no acknowledgement. Each rxpk is converted on its own: a
// bad one (a number that does not fit its field, a value the packet model
// cannot hold, data empty or longer than a radio frame) is reported and
// costs only itself; a failed CRC is radio weather and costs only its
// frame.
//
// Log lines. At debug level only: the datagram trace ("gateway: received
// udp packet from gateway", written for an accepted datagram as it is
// accepted, before its acknowledgement's line) and each statistics object.
// At info: each frame handed on, and each TX_ACK without an error that
// answers a downlink. What a peer can repeat (a refused frame, a failed or
// absent CRC, a TX_ACK with an error or not asked for, a gateway first seen
// or its address changed) goes through the peer log (peer_log.h): the first
// per gateway and kind in full at its level, with at most a bounded prefix
// of what the peer sent, the rest counted and written only at debug level.
// A refused datagram's line is the caller's.
//
// Handle may run on several threads at once, each with its own Output; the
// registry, admission, queues, counters and peer log it refers to must
// outlive it.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "api/gw/packet.h"
#include "common/clock.h"
#include "common/error.h"
#include "gateway/ack_expectations.h"
#include "gateway/activity.h"
#include "gateway/admission.h"
#include "gateway/counters.h"
#include "gateway/peer_log.h"
#include "gateway/record_queues.h"
#include "gateway/registry.h"
#include "gateway/udp_addr.h"

namespace ferrowick::gateway {

// "gateway: invalid CRC" is no longer returned: a failed CRC refuses nothing.
// Returned (with nothing queued) when a new identifier is over its address's
// allowance or the record queues are full; the caller counts, not logs, it.
extern const Error errNewGatewayLimit;
extern const Error errBacklog;

class Handler {
 public:
  struct Reply {
    UDPAddr addr;
    std::array<uint8_t, 4> data;  // PUSH_ACK or PULL_ACK
  };

  // What one receive batch produced; reused from batch to batch.
  struct Output {
    std::vector<Reply> replies;
    RecordQueues::Pending records;
  };

  // `activity`, when given, is told of each accepted datagram.
  Handler(Clock& clock, Registry& registry, Admission& admission, RecordQueues& queues,
          ::ferrowick::gateway::Counters& counters, PeerLog& peers, Activity* activity = nullptr);

  // Errors: the header check's and readers' (see datagram.h), "gateway:
  // unknown packet type: %s", the onNew callback's, errNewGatewayLimit and
  // errBacklog. Only the first three kinds count as malformed.
  Error Handle(const UDPAddr& from, std::span<const uint8_t> data, Output& out);

  ::ferrowick::gateway::Counters& Counters() { return counters_; }

  // A downlink went out to `mac`: its TX_ACK is expected. Any thread.
  void ExpectTXACK(const lorawan::EUI64& mac) { acks_.Expect(mac); }

 private:
  Error handlePushData(const UDPAddr& from, std::span<const uint8_t> data, Output& out);
  Error handlePullData(const UDPAddr& from, std::span<const uint8_t> data, Output& out);
  Error handleTXACK(const UDPAddr& from, std::span<const uint8_t> data);
  bool admit(const lorawan::EUI64& mac, const UDPAddr& from);

  Clock& clock_;
  Registry& registry_;
  Admission& admission_;
  RecordQueues& queues_;
  ::ferrowick::gateway::Counters& counters_;
  PeerLog& peers_;
  Activity* const activity_;
  AckExpectations acks_;
};

}  // namespace ferrowick::gateway
