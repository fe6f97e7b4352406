#pragma once

// The operator's view of one gateway: what each side knows of it, as plain
// values copied out of the side at the moment of asking. No side's types
// appear here; each side fills its part, the service entry joins them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/gw/packet.h"
#include "common/clock.h"
#include "lorawan/eui64.h"

namespace ferrowick::gw {

// How many of something, and why: the side's fixed reason text ("crc",
// "TOO_LATE") and a count; a side lists only reasons with a count above 0.
struct ReasonCount {
  std::string Reason;
  uint64_t Count = 0;

  bool operator==(const ReasonCount&) const = default;
};

// Time on air summed over the most recent stretches of time. The windows
// are whole buckets, the current one included: "last minute" covers between
// 55 and 60 seconds, "last hour" between 59 and 60 minutes.
struct AirtimeSums {
  std::chrono::nanoseconds LastMinute{0};
  std::chrono::nanoseconds LastHour{0};
  std::chrono::nanoseconds Total{0};
};

// What the gateway side knows of a gateway it has admitted.
struct GatewayUDPView {
  lorawan::EUI64 MAC;
  std::string PullAddress;  // "ip:port" of the last PULL_DATA, where downlinks go; empty before one
  std::string PushAddress;  // "ip:port" of the last PUSH_DATA; empty before one
  uint8_t ProtocolVersion = 0;  // of the last datagram
  TimePoint FirstSeen{};
  std::optional<TimePoint> LastPullData;
  std::optional<TimePoint> LastPushData;

  uint64_t UplinksReceived = 0;               // frames with a good CRC handed on
  std::vector<ReasonCount> UplinksRefused;    // frames not handed on, by reason
  uint64_t DownlinksSent = 0;                 // PULL_RESP written
  std::vector<ReasonCount> DownlinksRefused;  // downlinks the gateway could not take, by reason
  uint64_t DownlinksAcknowledged = 0;         // TX_ACK without error
  std::vector<ReasonCount> DownlinksFailed;   // TX_ACK with an error, by error

  std::optional<GatewayStatsPacket> LastStatus;  // its texts cut to a bounded length
  std::optional<TimePoint> LastStatusAt;         // when it arrived

  AirtimeSums UplinkAirtime;
  AirtimeSums DownlinkAirtime;
  // Frames with a good CRC per minute, oldest first, the current minute last.
  std::vector<uint32_t> UplinksPerMinute;
};

// One of a session's streams to the router, as the TTN side sees it now.
struct StreamView {
  std::string State;  // in the side's words ("open", "backing off", ...)
  uint64_t Queued = 0;  // messages waiting to be written (downlinks: to be taken)
  std::optional<Duration> OldestAge;  // of the oldest of them, monotonic; none when none waits
  uint64_t Unconfirmed = 0;  // written, held until confirmed (send streams only)
};

// What the TTN side knows of a gateway: its session, when it has one.
struct GatewayTTNView {
  std::string GatewayID;  // the ID toward the router; empty until known
  std::string Lookup;     // state of the gateway's configuration lookup in the side's words
  bool RateLimited = false;  // uplinks over the rate limit are being dropped now
  bool Subscribed = false;   // downlinks asked of the router
  // Since the session began (a session closed as idle starts again from 0):
  uint64_t UplinksQueued = 0;       // handed to the uplink stream toward the router
  uint64_t UplinksWritten = 0;      // writes completed; a message written again counts again
  uint64_t UplinksForwarded = 0;    // confirmed as taken by the router
  uint64_t UplinksRateLimited = 0;  // dropped by the rate limit
  uint64_t StatusQueued = 0;        // status messages handed to the status stream
  uint64_t StatusWritten = 0;       // as for the uplinks
  uint64_t StatusForwarded = 0;
  StreamView Uplink;
  StreamView Status;
  std::optional<StreamView> Downlink;  // none: no subscription in this session yet
};

struct GatewayView {
  GatewayUDPView Gateway;
  std::optional<GatewayTTNView> TTN;  // none: no session on the TTN side
};

}  // namespace ferrowick::gw
