#pragma once

// What the TTN backend counts for the operator. Owned by the Backend and
// readable through Backend::Counters() for the backend's lifetime; every
// member is thread-safe (relaxed atomics), see common/counter.h.

#include "common/counter.h"

namespace ferrowick::thethingsnetwork {

// Why an uplink or status message did not reach the router.
enum class DropReason {
  RateLimit,    // the gateway is above the uplink rate limit
  QueueFull,    // its stream was down and its queue (or the shared budget) full
  MaxGateways,  // a new gateway beyond --max-gateways
  Closed,       // the backend was closed
  Count
};

// Why a downlink from the router was not handed to the gateway side.
enum class DownlinkRefusal {
  NotLoRaWAN,
  NoGatewayConfiguration,
  InvalidDataRate,
  PayloadTooLong,
  InvalidPower,
  ZeroFrequency,
  QueueFull,
  Count
};

enum class StreamKind { Uplink, Status, Downlink, Count };

// A stream's place in its open → back-off → reopen cycle, as counted.
enum class StreamGaugeState { Open, Opening, Backoff, Count };

enum class LookupResult { OK, Error, Count };

struct Counters {
  // Written on a connection that was still up the keepalive timeout later,
  // or on a call whose end the router answered.
  Counter uplinksForwarded;
  Counter uplinksWritten;   // every completed write, repeats included
  Counter uplinksRepeated;  // written again after their call failed
  // Written on a call that then failed, and let go of (aged out, or to make
  // room) before a live connection confirmed them: acknowledged to the
  // gateway, and a copy may have arrived or not. What was never written is
  // dropped (QueueFull).
  Counter uplinksUnconfirmed;
  CounterVec<DropReason> uplinksDropped;
  Counter statusForwarded;
  Counter statusWritten;
  Counter statusRepeated;
  Counter statusUnconfirmed;
  CounterVec<DropReason> statusDropped;
  Counter downlinksReceived;
  CounterVec<DownlinkRefusal> downlinksRefused;
  Gauge sessions;            // sessions now
  Gauge subscribedGateways;  // sessions with a downlink subscription
  // Streams now, per kind and state.
  CounterVec<StreamKind, CounterVec<StreamGaugeState, Gauge>> streams;
  Counter routerReconnects;  // stream attempts after a failure, all kinds
  CounterVec<LookupResult> accountLookups;
  // Queued when Close's grace ran out, and thrown away.
  Counter uplinksDiscarded;
  Counter statusDiscarded;
  Counter downlinksDiscarded;
};

}  // namespace ferrowick::thethingsnetwork
