#pragma once

// One gateway's session with the router: the identity it presents, its
// gateway client with the uplink and status streams, its downlink
// subscription, its uplink rate meter and what it has done lately.
//
// Made by the Backend, kept in its SessionTable. Lock order: the session
// table's lock, then a session's liveMu_, then its subMu_ or confMu_, then
// a subscription's mu; the stream and client locks are taken
// inside those and call nothing back.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "backend/thethingsnetwork/account_lookups.h"
#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/downlink_dispatcher.h"
#include "backend/thethingsnetwork/gateway_configs.h"
#include "backend/thethingsnetwork/rate_meter.h"
#include "lorawan/eui64.h"

namespace ferrowick::thethingsnetwork {

// One downlink subscription: the stream and the gateway it feeds, handed
// over by the dispatcher, which keeps it alive while it has notices.
class Subscription final : public DownlinkDispatcher::Feed {
 public:
  // Where a downlink taken from the stream goes; must outlive the
  // subscription.
  using Hand = std::function<void(const lorawan::EUI64&, const router::DownlinkMessage&)>;

  Subscription(const lorawan::EUI64& mac, const Hand& hand) : mac(mac), hand_(hand) {}

  // Opens the stream with `open(notify)`, where notify is the queue's
  // Notify; held under mu, so that a downlink arriving at once waits for
  // the stream to be stored.
  void Open(const std::function<std::unique_ptr<DownlinkStream>(std::function<void()>)>& open,
            std::function<void()> notify) ABSL_LOCKS_EXCLUDED(mu_);
  // Closes the stream's queue (what it holds can still be taken) and its call.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  // Waits for the call to end.
  void Wait() ABSL_LOCKS_EXCLUDED(mu_);

  bool HandOne() override ABSL_LOCKS_EXCLUDED(mu_);
  size_t Discard() override ABSL_LOCKS_EXCLUDED(mu_);
  // The stream's look; none before Open.
  std::optional<StreamLook> Look() ABSL_LOCKS_EXCLUDED(mu_);

  const lorawan::EUI64 mac;

 private:
  const Hand& hand_;
  Mutex mu_;
  std::unique_ptr<DownlinkStream> stream_ ABSL_GUARDED_BY(mu_);
};

class Session {
 public:
  // Opens the uplink and status streams once Release is called; they queue
  // meanwhile.
  Session(const lorawan::EUI64& mac, std::string id, std::string token,
          std::optional<GatewayConf> conf, std::shared_ptr<RouterConn> conn, MonoTime now);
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
  // Since the session began, for the operator's view: uplinks handed to the
  // uplink stream and refused by the rate limit, status messages handed to
  // the status stream.
  std::atomic<uint64_t> uplinksTaken{0};
  std::atomic<uint64_t> uplinksRateLimited{0};
  std::atomic<uint64_t> statusTaken{0};
  std::optional<MonoTime> lastRateWarning;

  // Lets the streams open; idempotent.
  void Release() { client->Release(); }

  void SetConf(GatewayConf conf) ABSL_LOCKS_EXCLUDED(confMu_);
  // Applies `fn` to the configuration under the read lock.
  template <class Fn>
  void WithConf(Fn fn) const ABSL_LOCKS_EXCLUDED(confMu_) {
    ReaderMutexLock lock(&confMu_);
    fn(conf_);
  }

  // The lookup watching this session's ID. SetLookup is false when the
  // session has already been taken out as idle: the lookup is then the
  // caller's to cancel. TakeLookup (once the session is out of the table)
  // gives it for cancelling, and makes later SetLookups false.
  bool SetLookup(AccountLookups::WatchID id);
  // Whether a lookup watches this session's ID now.
  bool LookupWatched() const {
    AccountLookups::WatchID w = lookup_.load(std::memory_order_relaxed);
    return w != 0 && w != kLookupTaken;
  }
  // Whether it has a downlink subscription; a look without the lock.
  bool Subscribed() const { return subscribedFlag_.load(std::memory_order_relaxed); }
  std::optional<AccountLookups::WatchID> TakeLookup();

  // Something happened for this gateway (uplink, status, subscription).
  void Touch(MonoTime now) { lastActive_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }

  // Runs `use` (a send, a subscription) unless the session is closing;
  // false when it is, and the caller is to take a new session. A session
  // marked closing by CloseIfIdle never sees a use begin after that.
  template <class Fn>
  bool Use(Fn use) ABSL_LOCKS_EXCLUDED(liveMu_) {
    ReaderMutexLock lock(&liveMu_);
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
  bool CloseIfIdle(MonoTime cutoff) ABSL_LOCKS_EXCLUDED(liveMu_);

  // Replaces the downlink subscription (the old stream is closed; what it
  // queued is still handed over); returns whether there was none before.
  bool Subscribe(std::shared_ptr<Subscription> sub) ABSL_LOCKS_EXCLUDED(subMu_);
  // Closes the subscription's stream; returns whether there was one open.
  bool Unsubscribe() ABSL_LOCKS_EXCLUDED(subMu_);
  // The downlink stream's look: that of the last subscription (closed once
  // unsubscribed); none if the gateway never subscribed in this session.
  std::optional<StreamLook> DownlinkLook() ABSL_LOCKS_EXCLUDED(subMu_);

  // Uplink, downlink, status, then the client, in two steps so that many
  // sessions can be closed within one grace period: BeginClose never waits
  // on the network; FinishClose waits until `deadline` at most and returns
  // how many messages the send streams had not handed to the router by then
  // (thrown away).
  struct Discarded {
    uint64_t uplinks = 0;
    uint64_t status = 0;
  };
  void BeginClose() ABSL_LOCKS_EXCLUDED(subMu_);
  Discarded FinishClose(std::chrono::steady_clock::time_point deadline) ABSL_LOCKS_EXCLUDED(subMu_);

 private:
  std::shared_ptr<Subscription> downlink() ABSL_LOCKS_EXCLUDED(subMu_);

  mutable SharedMutex confMu_;
  std::optional<GatewayConf> conf_ ABSL_GUARDED_BY(confMu_);
  std::atomic<int64_t> lastActive_;  // nanoseconds on the backend's monotonic clock
  SharedMutex liveMu_;
  bool closing_ ABSL_GUARDED_BY(liveMu_) = false;
  Mutex subMu_;
  std::shared_ptr<Subscription> downlink_ ABSL_GUARDED_BY(subMu_);
  bool subscribed_ ABSL_GUARDED_BY(subMu_) = false;
  // subscribed_ for LooksIdle's look without the lock.
  std::atomic<bool> subscribedFlag_{false};
  // The lookup's ID; 0 before SetLookup, kLookupTaken after TakeLookup.
  static constexpr AccountLookups::WatchID kLookupTaken = ~AccountLookups::WatchID{0};
  std::atomic<AccountLookups::WatchID> lookup_{0};
};

}  // namespace ferrowick::thethingsnetwork
