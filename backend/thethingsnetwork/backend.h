#pragma once

// The TTN backend: the one object through which the bridge talks to The
// Things Network. It finds a router (through the discovery server or at a
// given address), holds a small fixed pool of connections to it, each
// gateway's streams on the one its EUI picks (RouterConnectionOf), and
// keeps one session per gateway with its uplink, status and downlink
// streams.
//
// Threads: NewBackend blocks until every connection of the pool is up (or
// stop is requested). SetRxRateLimit, SetAccount, AddGateway and the Inject
// operations are for start-up, before any publish or subscribe call, from
// one thread; none of them waits for the network. PublishGatewayRX,
// PublishGatewayStats, SubscribeGatewayTX and UnSubscribeGatewayTX may then
// be called from any number of threads; the two subscription operations
// never wait for the network (they run under the gateway registry's write
// lock). After Close no operation but TXPacketChan may be called. The tick
// (every 5 s), the downlink dispatcher and the account lookups beat on
// options.heartbeats ("ttn-tick", "ttn-downlink", "ttn-account") until the
// backend is destroyed.
//
// Lifecycle lines at info level name the gateway: subscribed, unsubscribed,
// session closed as idle; at most 20 a minute of them together, the rest
// counted into a summary line per kind once a minute.
//
// This header does not pull in gRPC.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "api/gw/packet.h"
#include "api/gw/sides.h"
#include "backend/thethingsnetwork/counters.h"
#include "common/clock.h"
#include "common/hand_off.h"
#include "common/heartbeat.h"
#include "common/result.h"
#include "lorawan/eui64.h"

namespace ferrowick::thethingsnetwork {

// The token a gateway without configuration presents until the account
// server gives it one.
inline constexpr std::string_view kPlaceholderToken = "token";

// The connection of a pool of `connections` (at least 1) that the gateway's
// streams use: the same for an EUI whatever the process, and spread evenly
// over the pool for EUIs that differ in any bits, sequential ones included.
size_t RouterConnectionOf(const lorawan::EUI64& mac, size_t connections);

inline const Error ErrClosed = Error::New("backend/thethingsnetwork: backend is closed");

// Settings of a Backend; the defaults are those of the service.
struct BackendOptions {
  // Drives the tick loop, the stream back-off and the dial back-off; must
  // outlive the backend.
  Clock* clock = &SystemClock();
  // Root certificates (PEM) for TLS to the discovery server, the router and
  // the account server; empty means the process trust pool.
  std::string rootCAs;
  // Connection attempts a dial retries before NewBackend gives up.
  unsigned dialRetries = 100;
  // Dial the discovery server and the router without TLS (a trusted
  // private network only); logged at warning level when set.
  bool plaintext = false;
  // NewBackend gives up (ErrStopped) once this is requested.
  std::stop_token stop;
  // Sessions at most; a new gateway beyond them is refused. 0: no cap.
  size_t maxGateways = 20'000;
  // A session without uplink, status or subscription this long is closed.
  Duration idleAfter = std::chrono::minutes(5);
  // What a gateway's stream keeps while the router cannot take it, and all
  // streams together.
  size_t queueMessages = 1000;
  Duration queueAge = std::chrono::seconds(30);
  int64_t queueBytes = 64 << 20;  // the memory their messages hold
  // Account lookups at once, the time-out of one, and the back-off after a
  // failure (doubling up to 5 minutes).
  size_t lookupsAtOnce = 128;
  std::chrono::milliseconds lookupTimeout = std::chrono::seconds(30);
  Duration lookupBackoff = std::chrono::seconds(5);
  // How often at most each kind of drop or failure is logged.
  Duration reportEvery = std::chrono::minutes(1);
  // A router or discovery connection that carries no answer to a keepalive
  // ping, or holds unacknowledged data, this long is dropped and redialled.
  Duration keepaliveTimeout = std::chrono::seconds(20);
  // Connections to the router, each its own HTTP/2 connection with its own
  // keepalive; a gateway's streams all go on RouterConnectionOf(its EUI).
  // At least 1.
  size_t routerConnections = 1;
  // What Close gives the queues to drain to the router before it discards
  // (and counts) what is left.
  Duration closeGrace = std::chrono::seconds(3);
  // Where the backend's loops beat; must outlive the backend.
  Heartbeats* heartbeats = &ProcessHeartbeats();
};

class Backend : public gw::TTNSide {
 public:
  using Options = BackendOptions;

  // Errors: those of the discovery client, the lookup and the dial, unchanged.
  static Result<std::unique_ptr<Backend>> NewBackend(std::string_view discoveryServer,
                                                     std::string_view router,
                                                     Options options = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Uplinks per second and gateway above which frames are dropped; 0 or less
  // means no limit.
  void SetRxRateLimit(double limit) override;

  // Uses the account server at `server` (https://, or http:// for local
  // development). Gateways without configuration are looked up with HTTP
  // basic authentication when both clientID and clientSecret are non-empty,
  // else with none. Always succeeds.
  Error SetAccount(std::string_view server, std::string_view clientID,
                   std::string_view clientSecret) override;

  // Configures a gateway: its ID and token are used at once. With an
  // account server and a token (bearer) or else an access key, the gateway
  // is looked up in the background with that credential alone, and retried
  // with back-off until it answers; a token in the reply then replaces
  // `token`. Errors: the EUI's parse error; nothing is stored then.
  Error AddGateway(std::string_view eui, std::string_view id, std::string_view key,
                   std::string_view token) override;

  // Values copied into every status message.
  void InjectBridge(std::string_view bridge) override;
  void InjectRegion(std::string_view region) override;
  void InjectRTT(uint32_t rtt) override;

  // Hand a frame or a statistics record to the gateway's stream; they never
  // wait for the network. A frame above the rate limit, or of a new gateway
  // beyond maxGateways, is dropped and counted (no error). Errors: ErrClosed
  // after Close.
  Error PublishGatewayRX(const lorawan::EUI64& mac, const gw::RXPacketBytes& packet) override;
  Error PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket& stats) override;

  // Open and close the gateway's downlink stream. Never block on the network.
  // Subscribing again replaces the open stream and closes it. A subscribed
  // gateway's session is never closed as idle.
  Error SubscribeGatewayTX(const lorawan::EUI64& mac) override;
  Error UnSubscribeGatewayTX(const lorawan::EUI64& mac) override;

  // Downlinks for the gateway side, handed over one at a time.
  HandOff<gw::TXPacketBytes>& TXPacketChan() override;

  // True while every connection of the pool has a connection that works:
  // with one down, the gateways it carries are not served.
  bool RouterUp() override;

  // The gateway's session as the operator sees it: its ID toward the
  // router, whether its configuration is known ("configured") or still
  // being looked up ("looking up") or neither ("none"), its subscription,
  // whether its uplinks are over the rate limit now, and what it handed to
  // its streams and refused by the rate limit since it began. None without
  // a session. Any thread.
  std::optional<gw::GatewayTTNView> GatewaySession(const lorawan::EUI64& mac) override;

  // Closes every session's streams, then the router connections. The
  // streams get one grace period (options.closeGrace) for all sessions
  // together to drain to the router and the gateway side, after which calls
  // are cancelled; what is still queued then is counted in Counters and
  // said in one warning ("backend/thethingsnetwork: discarded at shutdown",
  // fields uplinks, status, downlinks).
  void Close() override;

  // What the backend has counted so far; valid for the backend's lifetime.
  const thethingsnetwork::Counters& Counters() const;

  struct Impl;

 private:
  explicit Backend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrowick::thethingsnetwork
