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
// cannot hold) is reported and costs only itself; a failed CRC is radio weather
// and gives one warning.
//
// Handle may run on several threads at once, each with its own Output; the
// registry, admission, queues and counters it refers to must outlive it.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "api/gw/packet.h"
#include "common/clock.h"
#include "common/error.h"
#include "gateway/admission.h"
#include "gateway/counters.h"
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

  Handler(Clock& clock, Registry& registry, Admission& admission, RecordQueues& queues,
          ::ferrowick::gateway::Counters& counters);

  // Errors: the header check's and readers' (see datagram.h), "gateway:
  // unknown packet type: %s", the onNew callback's, errNewGatewayLimit and
  // errBacklog. Only the first three kinds count as malformed.
  Error Handle(const UDPAddr& from, std::span<const uint8_t> data, Output& out);

  ::ferrowick::gateway::Counters& Counters() { return counters_; }

 private:
  Error handlePushData(const UDPAddr& from, std::span<const uint8_t> data, Output& out);
  Error handlePullData(const UDPAddr& from, std::span<const uint8_t> data, Output& out);
  Error handleTXACK(std::span<const uint8_t> data);
  bool admit(const lorawan::EUI64& mac, const UDPAddr& from);

  Clock& clock_;
  Registry& registry_;
  Admission& admission_;
  RecordQueues& queues_;
  ::ferrowick::gateway::Counters& counters_;
};

}  // namespace ferrowick::gateway
