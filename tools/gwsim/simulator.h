#pragma once

// A simulated fleet of packet forwarders, for operators, tests and
// benchmarks: each gateway has its own EUI and UDP socket, sends PULL_DATA
// keep-alives, PUSH_DATA with frames at a share of a total rate and with
// statistics at an interval, and answers every PULL_RESP with a TX_ACK.
//
// Run is bounded by the duration and, when set, the frame count; it keeps no
// state between calls and may run on any thread (it starts `threads` threads
// of its own and joins them before returning).

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ferrowick::gwsim {

using Duration = std::chrono::nanoseconds;

struct Config {
  std::string bridge = "127.0.0.1:1700";  // host:port, IPv4 or [IPv6]
  std::string source;                     // IP the sockets send from; empty: the system's choice
  // Loopback addresses the gateways send from, in turn: gateway i from the
  // (i mod sources)-th counting up from `source` (127.0.0.1 when empty), so
  // that a fleet is not held to one address's allowance of new gateways.
  // Above 1, the addresses and the bridge's must be IPv4, the addresses all
  // within 127.0.0.0/8.
  size_t sources = 1;
  size_t gateways = 1;
  uint8_t protocolVersion = 2;
  // PUSH_DATA datagrams with frames per second, all gateways together. 0:
  // closed loop, each gateway keeping `window` PUSH_DATA unacknowledged.
  double rate = 1;
  size_t window = 8;
  size_t framesPerPush = 1;
  size_t payloadSize = 23;
  Duration statInterval = std::chrono::seconds(30);  // 0: no statistics
  Duration pullInterval = std::chrono::seconds(10);  // 0: no keep-alives
  Duration duration = std::chrono::seconds(10);      // required, at most maxDuration
  uint64_t count = 0;                                // PUSH_DATA with frames; 0: duration only
  uint64_t firstEUI = 0xAA555A0000000001;
  size_t threads = 1;
  std::string txAckError;  // empty: 12-byte TX_ACK; else {"txpk_ack":{"error":...}}
  std::vector<uint8_t> payload;  // when set, every frame carries these bytes, not made-up ones
  std::function<void(std::string_view)> onDownlink;  // when set, told each PULL_RESP's JSON body
  // After sending ends, how long to wait for late answers; the run ends
  // earlier once every PUSH_DATA and PULL_DATA has been answered.
  Duration linger = std::chrono::milliseconds(300);
  // Wait for answers by polling (yielding the core in between) instead of
  // sleeping. Over loopback each answer to a sleeping simulator makes the
  // sender pay for waking it, a cost that gateways on other machines never
  // put on a bridge; a benchmark that measures the bridge's own work sets it.
  bool spin = false;
};

inline constexpr Duration maxDuration = std::chrono::hours(24);

// Datagrams sent and answers received.
struct Counts {
  uint64_t sent = 0;  // all datagrams
  uint64_t pushSent = 0;
  uint64_t pullSent = 0;
  uint64_t txAckSent = 0;
  uint64_t pushAcks = 0;
  uint64_t pullAcks = 0;
  uint64_t pullResps = 0;

  Counts& operator+=(const Counts& o) {
    sent += o.sent;
    pushSent += o.pushSent;
    pullSent += o.pullSent;
    txAckSent += o.txAckSent;
    pushAcks += o.pushAcks;
    pullAcks += o.pullAcks;
    pullResps += o.pullResps;
    return *this;
  }
};

struct Summary : Counts {
  Duration p50{}, p99{}, max{};  // acknowledgement latency, PUSH_ACK and PULL_ACK
  double seconds = 0;            // sending time

  // One table of the figures.
  std::string Table() const;
};

// Errors: a bridge address that does not resolve, sockets that cannot be
// made or bound, a configuration out of bounds.
Result<Summary> Run(const Config& config, std::stop_token stop = {});

}  // namespace ferrowick::gwsim
