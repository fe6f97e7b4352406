#pragma once

// The TTN backend: the one object through which the bridge talks to The
// Things Network. It finds a router (through the discovery server or at a
// given address), holds the one router connection that all gateways share,
// and keeps one session per gateway with its uplink, status and downlink
// streams.
//
// Threads: NewBackend blocks until the router is connected. SetRxRateLimit,
// SetAccount, AddGateway and the Inject operations are for start-up, before
// any publish or subscribe call, from one thread. PublishGatewayRX,
// PublishGatewayStats, SubscribeGatewayTX and UnSubscribeGatewayTX may then
// be called from any number of threads; the two subscription operations
// never wait for the network (they run under the gateway registry's write
// lock). After Close no operation but TXPacketChan may be called. The tick
// loop (every 5 s) runs until the backend is destroyed.
//
// This header does not pull in gRPC.

#include <cstdint>
#include <memory>
#include <string_view>

#include "api/gw/packet.h"
#include "backend/thethingsnetwork/counters.h"
#include "common/clock.h"
#include "common/hand_off.h"
#include "common/result.h"
#include "lorawan/eui64.h"

namespace ferrowick::thethingsnetwork {

// The token a gateway without configuration presents until the account
// server gives it one.
inline constexpr std::string_view kPlaceholderToken = "token";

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
  // Threads doing account-server lookups for gateways without configuration.
  size_t accountThreads = 2;
};

class Backend {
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
  void SetRxRateLimit(double limit);

  // Uses the account server at `server` (https://, or http:// for local
  // development), with HTTP basic authentication when both clientID and
  // clientSecret are non-empty. Always succeeds.
  Error SetAccount(std::string_view server, std::string_view clientID,
                   std::string_view clientSecret);

  // Configures a gateway. With an account server, the gateway is looked up
  // with the token (bearer) or else the access key; a token in the reply
  // replaces `token`. Errors: the EUI's parse error, the lookup's error;
  // nothing is stored then.
  Error AddGateway(std::string_view eui, std::string_view id, std::string_view key,
                   std::string_view token);

  // Values copied into every status message.
  void InjectBridge(std::string_view bridge);
  void InjectRegion(std::string_view region);
  void InjectRTT(uint32_t rtt);

  // Hand a frame or a statistics record to the gateway's stream; they never
  // wait for the network and return no error on any path today.
  Error PublishGatewayRX(const lorawan::EUI64& mac, const gw::RXPacketBytes& packet);
  Error PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket& stats);

  // Open and close the gateway's downlink stream. Never block on the network.
  // Subscribing again replaces the open stream and closes it.
  Error SubscribeGatewayTX(const lorawan::EUI64& mac);
  Error UnSubscribeGatewayTX(const lorawan::EUI64& mac);

  // Downlinks for the gateway side, handed over one at a time.
  HandOff<gw::TXPacketBytes>& TXPacketChan();

  // Closes every session's streams, then the router connection. Waits for a
  // stream attempt under way; a router that does not answer costs one grace
  // period of 2 s for all sessions together, after which calls are cancelled.
  void Close();

  // What the backend has counted so far; valid for the backend's lifetime.
  const thethingsnetwork::Counters& Counters() const;

  struct Impl;

 private:
  explicit Backend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrowick::thethingsnetwork
