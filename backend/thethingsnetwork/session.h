#pragma once

// One gateway's session with the router: the identity it presents, its
// gateway client with the uplink and status streams, its downlink
// subscription, its uplink rate meter and what it has done lately.
//
// Made and erased by the Backend only. Lock order: the backend's session
// map lock, then a session's liveMu, then its subMu or confMu (never the
// other way round); the stream and client locks are taken inside those and
// call nothing back.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "backend/thethingsnetwork/account.h"
#include "backend/thethingsnetwork/account_lookups.h"
#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/rate_meter.h"
#include "lorawan/eui64.h"

namespace ferrowick::thethingsnetwork {

// A gateway's configuration: from AddGateway, completed by the account
// server.
struct GatewayConf {
  std::string id;
  std::string key;  // kept, never sent to the router
  std::string token;
  AccountGateway settings;
};

// One downlink subscription: the stream and the gateway it feeds. The
// dispatcher keeps it alive while it has messages to hand over.
struct Subscription {
  lorawan::EUI64 mac;
  std::mutex mu;                          // held while the stream is being set
  std::unique_ptr<DownlinkStream> stream;  // guarded by mu
};

class Session {
 public:
  // Opens the uplink and status streams at once, or, with `held`, once
  // Release is called (the account lookup has answered); they queue
  // meanwhile.
  Session(const lorawan::EUI64& mac, std::string id, std::string token,
          std::optional<GatewayConf> conf, std::shared_ptr<RouterConn> conn, bool held,
          MonoTime now);
  ~Session();

  const lorawan::EUI64 mac;
  const std::string id;
  const std::shared_ptr<GatewayClient> client;
  const std::unique_ptr<UplinkStream> uplink;
  const std::unique_ptr<StatusStream> status;
  RateMeter rxRate;

  // Frames refused by the rate limit since the last warning; the tick
  // thread alone reads lastRateWarning.
  std::atomic<uint64_t> rateDropped{0};
  std::optional<MonoTime> lastRateWarning;

  // The lookup watching this session's ID, if any; guarded by the backend's
  // session map lock.
  std::optional<AccountLookups::WatchID> lookup;

  // Lets held streams open.
  void Release() { client->Release(); }

  // The configuration in force, whole.
  std::optional<GatewayConf> Conf() const;
  void SetConf(GatewayConf conf);
  // Applies `fn` to the configuration under the read lock.
  template <class Fn>
  void WithConf(Fn fn) const {
    std::shared_lock lock(confMu_);
    fn(conf_);
  }

  // Something happened for this gateway (uplink, status, subscription).
  void Touch(MonoTime now) { lastActive_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }

  // Runs `use` (a send, a subscription) unless the session is closing;
  // false when it is, and the caller is to take a new session. A session
  // marked closing by CloseIfIdle never sees a use begin after that.
  template <class Fn>
  bool Use(Fn use) {
    std::shared_lock lock(liveMu_);
    if (closing_) return false;
    use();
    return true;
  }
  // Whether CloseIfIdle would close it now; a look without the lock, which
  // a use may prove wrong at once.
  bool LooksIdle(MonoTime cutoff) const {
    return !subscribedFlag_.load(std::memory_order_relaxed) &&
           lastActive_.load(std::memory_order_relaxed) < cutoff.time_since_epoch().count();
  }
  // Marks the session closing if it has had no uplink or status since
  // `cutoff` and has no subscription; waits for uses under way.
  bool CloseIfIdle(MonoTime cutoff);

  // Replaces the downlink subscription (the old stream is closed; what it
  // queued is still handed over); returns whether there was none before.
  bool Subscribe(std::shared_ptr<Subscription> sub);
  // Closes the subscription's stream; returns whether there was one open.
  bool Unsubscribe();

  // Uplink, downlink, status, then the client, in two steps so that many
  // sessions can be closed within one grace period: BeginClose never waits
  // on the network; FinishClose waits until `deadline` at most.
  void BeginClose();
  void FinishClose(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::shared_mutex confMu_;
  std::optional<GatewayConf> conf_;  // guarded by confMu_
  std::atomic<int64_t> lastActive_;  // nanoseconds on the backend's clock
  std::shared_mutex liveMu_;
  bool closing_ = false;  // guarded by liveMu_
  std::mutex subMu_;
  std::shared_ptr<Subscription> downlink_;  // guarded by subMu_
  bool subscribed_ = false;                 // guarded by subMu_
  std::atomic<bool> subscribedFlag_{false};
};

}  // namespace ferrowick::thethingsnetwork
