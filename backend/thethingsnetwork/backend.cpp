#include "backend/thethingsnetwork/backend.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "backend/thethingsnetwork/account_lookups.h"
#include "backend/thethingsnetwork/backend_reports.h"
#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/convert.h"
#include "backend/thethingsnetwork/downlink_handover.h"
#include "backend/thethingsnetwork/downlink_dispatcher.h"
#include "backend/thethingsnetwork/gateway_configs.h"
#include "backend/thethingsnetwork/queue_gatherer.h"
#include "backend/thethingsnetwork/session.h"
#include "backend/thethingsnetwork/session_table.h"
#include "backend/thethingsnetwork/util.h"
#include "common/log.h"
#include "common/trust_pool.h"
#include "common/worker_pool.h"

namespace ferrowick::thethingsnetwork {

namespace {

using namespace std::chrono_literals;

// Sessions erased as idle finish closing within this, off the tick.
constexpr auto kIdleCloseGrace = 2s;
constexpr auto kTickEvery = 5s;
// The tick beats once a round, so its heartbeat's wait bound is the round.
constexpr auto kTickPeriod = kTickEvery * 5;

}  // namespace

// The backend is a composition: the session table, the gateways'
// configurations with their lookups, the downlink dispatcher and hand-over,
// the reports,
// and the tick that drives the periodic work. Locks, in the order in which
// they may nest: subscriberMu (only around handing a change to the
// subscriber thread); the session table's, then a session's (session.h);
// the configurations' and the lookups' own; a stream's, innermost. The
// lookup thread's callbacks take a session's locks and the configurations',
// never the table's for writing; the tick takes nothing that waits on the
// network.
struct Backend::Impl {
  std::shared_ptr<thethingsnetwork::Counters> counters = std::make_shared<thethingsnetwork::Counters>();
  Clock& clock;
  const Options options;
  ClientOptions clientOptions;

  GatewayConfigs configs{*counters};
  // The pool, fixed once dialled; a session holds the one of its gateway.
  std::vector<std::shared_ptr<RouterConn>> routerConns;
  std::atomic<double> rxRateLimit{0};
  HandOff<gw::TXPacketBytes> txPacketChan;
  // Written only at start-up by the Inject operations, copied per message.
  gateway::Status gatewayStatus;

  SessionTable<Session> sessions{options.maxGateways};
  BackendReports reports{options.reportEvery, options.maxGateways};

  // Sessions erased as idle finish closing here, off the tick.
  std::unique_ptr<WorkerPool> closer = std::make_unique<WorkerPool>(1, "ttn-close");

  // Subscription changes run on this one thread, in the order they were
  // asked for. The gateway registry asks under its write lock, and opening a
  // new gateway's three streams takes a few hundred microseconds: done
  // there, a burst of thousands of new gateways would hold up every other
  // datagram for seconds.
  Mutex subscriberMu;
  std::unique_ptr<WorkerPool> subscriber ABSL_GUARDED_BY(subscriberMu);  // gone once drained

  const Subscription::Hand hand = DownlinkHandover(*counters, txPacketChan);
  std::unique_ptr<DownlinkDispatcher> dispatcher;

  // The tick is a timer that re-arms itself, so a FakeClock runs it inside
  // Advance; a tick in progress holds tickMu.
  Mutex tickMu;
  bool tickStopped ABSL_GUARDED_BY(tickMu) = false;
  Clock::TimerId tickTimer ABSL_GUARDED_BY(tickMu) = 0;
  std::unique_ptr<Heartbeat> tickBeat;

  Impl(Options o, ClientOptions co)
      : clock(*o.clock),
        options(std::move(o)),
        clientOptions(std::move(co)),
        subscriber(std::make_unique<WorkerPool>(1, "ttn-subscribe")) {
    clientOptions.counters = counters;
    clientOptions.queueMessages = options.queueMessages;
    clientOptions.queueAge = options.queueAge;
    clientOptions.budget = std::make_shared<QueueBudget>(options.queueBytes);
    clientOptions.onDrop = [this](StreamKind kind, const std::string& id, size_t n) {
      switch (kind) {
        case StreamKind::Uplink: counters->uplinksDropped[DropReason::QueueFull].Add(n); break;
        case StreamKind::Status: counters->statusDropped[DropReason::QueueFull].Add(n); break;
        default: counters->downlinksRefused[DownlinkRefusal::QueueFull].Add(n); break;
      }
      reports.QueueDrops(kind).Add(n, id);
    };
    // A router restart fails every gateway's streams at once: one line per
    // stream kind and minute, not one per stream.
    clientOptions.onStreamFailure = [this](StreamKind kind, const std::string& id, std::string_view error) {
      reports.StreamFailures(kind).Add(1, id, error);
    };
  }

  void submitSubscription(std::function<void()> change) ABSL_LOCKS_EXCLUDED(subscriberMu) {
    MutexLock lock(&subscriberMu);
    if (subscriber) subscriber->Submit(std::move(change));
  }

  // Lets queued subscription changes finish and takes no more.
  void drainSubscriptions() ABSL_LOCKS_EXCLUDED(subscriberMu) {
    std::unique_ptr<WorkerPool> s;
    {
      MutexLock lock(&subscriberMu);
      s = std::move(subscriber);
    }
    s.reset();
  }

  void startTick() {
    tickBeat = options.heartbeats->Register("ttn-tick", kTickPeriod);
    tickLoop();
  }

  void tickLoop() ABSL_LOCKS_EXCLUDED(tickMu) {
    MutexLock lock(&tickMu);
    if (tickStopped) return;
    tickBeat->Beat();
    tick();
    tickTimer = clock.Schedule(kTickEvery, [this] { tickLoop(); });
  }

  void stopTick() ABSL_LOCKS_EXCLUDED(tickMu) {
    MutexLock lock(&tickMu);
    tickStopped = true;
    if (tickTimer) clock.Cancel(tickTimer);
  }

  // Every round: the rate meters, the stalled streams, the idle sessions,
  // and the reports that are due.
  void tick() ABSL_EXCLUSIVE_LOCKS_REQUIRED(tickMu) {
    MonoTime now = clock.Monotonic();
    MonoTime cutoff = now - options.idleAfter;
    // The walk over every session takes a few milliseconds at tens of
    // thousands of gateways: it needs only the table's read lock; the
    // write lock is taken for the sessions that look idle.
    std::vector<lorawan::EUI64> looksIdle;
    // Logged once the lock is let go: a log sink that blocks must not hold
    // up new gateways, which wait for the write lock.
    std::vector<std::pair<lorawan::EUI64, uint64_t>> rateDrops;
    sessions.ForEach([&](const lorawan::EUI64& mac, Session& s) {
      s.rxRate.Tick();
      if (uint64_t n = rateDropsDue(s, now)) rateDrops.emplace_back(mac, n);
      if (s.uplink->CancelIfStalled()) reports.stalledStreams.Add(1, s.id, BackendReports::StreamName(StreamKind::Uplink));
      if (s.status->CancelIfStalled()) reports.stalledStreams.Add(1, s.id, BackendReports::StreamName(StreamKind::Status));
      if (s.LooksIdle(cutoff)) looksIdle.push_back(mac);
    });
    for (const auto& [mac, dropped] : rateDrops) {
      log::Warning("backend/thethingsnetwork: gateway above the uplink rate limit, uplinks dropped",
                   log::F("gateway", mac), log::F("dropped", dropped),
                   log::F("limit", rxRateLimit.load(std::memory_order_relaxed)));
    }
    std::vector<std::shared_ptr<Session>> idle = sessions.TakeIdle(looksIdle, cutoff);
    closeIdle(std::move(idle));
    reports.LogDue(now);
    reports.LogResends(*counters, now);
  }

  void closeIdle(std::vector<std::shared_ptr<Session>> idle) {
    if (idle.empty()) return;
    counters->sessions.Sub(static_cast<int64_t>(idle.size()));
    const MonoTime now = clock.Monotonic();
    for (size_t i = 0; i < idle.size(); i++) {
      Session& s = *idle[i];
      if (auto id = s.TakeLookup()) configs.Cancel(*id);
      if (reports.TakeNamed(now)) {
        log::Info("backend/thethingsnetwork: session closed as idle", log::F("gateway", s.mac),
                  log::F("GatewayID", s.id));
      } else {
        reports.idleClosed.Add(1, s.mac.String());
      }
      s.BeginClose();
    }
    closer->Submit([idle = std::move(idle)]() mutable {
      auto deadline = std::chrono::steady_clock::now() + kIdleCloseGrace;
      for (auto& s : idle) s->FinishClose(deadline);
      idle.clear();
    });
  }

  // The frames a session's rate limit refused since its last report, when
  // a report is due; they then count as reported.
  uint64_t rateDropsDue(Session& s, MonoTime now) {
    if (s.rateDropped.load(std::memory_order_relaxed) == 0) return 0;
    if (s.lastRateWarning && now - *s.lastRateWarning < options.reportEvery) return 0;
    s.lastRateWarning = now;
    return s.rateDropped.exchange(0);
  }

  // A new session, held: its streams open once it is in the table (and,
  // for a gateway without configuration, once its lookup has answered).
  std::shared_ptr<Session> build(const lorawan::EUI64& mac) {
    std::string id = "eui-" + mac.String();
    std::string token(kPlaceholderToken);
    std::optional<GatewayConf> conf = configs.Find(mac);
    if (conf) {
      id = conf->id;
      token = conf->token;
    }
    return std::make_shared<Session>(mac, std::move(id), std::move(token), std::move(conf),
                                     routerConns[RouterConnectionOf(mac, routerConns.size())],
                                     clock.Monotonic());
  }

  // The session that won the table's race starts here, outside its lock.
  void start(const std::shared_ptr<Session>& s) {
    counters->sessions.Add();
    bool configured = false;
    s->WithConf([&](const std::optional<GatewayConf>& conf) { configured = conf.has_value(); });
    // A gateway without configuration opens its streams once its lookup has
    // answered or failed: opened with the placeholder token first, they
    // would only be refused by the router.
    if (configured || !configs.LooksUp()) {
      s->Release();
      return;
    }
    std::weak_ptr<Session> weak = s;
    auto watch = configs.WatchUnconfigured(s->id, [this, weak](const Result<AccountGateway>& r) { onLookup(weak, r); });
    if (!watch) {
      s->Release();  // no room to look it up: the defaults it is
      return;
    }
    if (!s->SetLookup(*watch)) configs.Cancel(*watch);  // already closed as idle
    // However long the lookup waits for its turn, the streams wait no
    // longer than one lookup may take.
    clock.Schedule(options.lookupTimeout, [weak] {
      if (auto held = weak.lock()) held->Release();
    });
  }

  // A discarded build never opened a stream: closing it costs no network.
  static void discard(std::shared_ptr<Session> s) {
    s->BeginClose();
    s->FinishClose(std::chrono::steady_clock::now());
  }

  // The answer for a gateway without configuration, on the lookup thread.
  void onLookup(const std::weak_ptr<Session>& weak, const Result<AccountGateway>& r) {
    auto s = weak.lock();
    if (!s) return;
    if (r) {
      log::Info("backend/thethingsnetwork: got config for gateway", log::F("GatewayID", s->id));
      GatewayConf conf{s->id, "", "", *r};
      if (r->AccessToken) {
        conf.token = *r->AccessToken;
        s->client->SetToken(conf.token);
      }
      s->SetConf(std::move(conf));
    }
    s->Release();
  }

  // The completed configuration of a configured gateway, on the lookup thread.
  void onConfigured(const lorawan::EUI64& mac, const GatewayConf& conf) {
    log::Info("backend/thethingsnetwork: got config for gateway", log::F("GatewayID", conf.id));
    if (auto s = sessions.Find(mac)) {
      s->client->SetToken(conf.token);
      s->SetConf(conf);
    }
  }

  std::shared_ptr<Session> session(const lorawan::EUI64& mac, Refusal& refusal) {
    if (auto s = sessions.Find(mac)) return s;
    auto found = sessions.FindOrCreate(mac, [&] { return build(mac); }, &discard);
    refusal = found.refusal;
    if (refusal == Refusal::MaxGateways) reports.refusedGateways.Add(1, mac.String());
    if (found.created) start(found.session);
    return found.session;
  }

  // Sends on the session's stream (uplink or status) and marks the gateway
  // active. A session closed as idle between the look-up and the send is
  // made anew, so that nothing handed in is lost to that race.
  template <class Send>
  Refusal publish(const lorawan::EUI64& mac, Send send) {
    for (int tries = 0; tries < 2; tries++) {
      Refusal refusal = Refusal::None;
      auto s = session(mac, refusal);
      if (!s) return refusal;
      // Touched first: the tick closes only what has been idle, and waits
      // for a send under way.
      s->Touch(clock.Monotonic());
      bool sent = false;
      if (s->Use([&] { sent = send(*s); }) && sent) return Refusal::None;
    }
    return Refusal::Closed;
  }

  // A refused record is counted; only a closed backend is an error.
  static Error outcome(Refusal refusal, CounterVec<DropReason>& dropped) {
    switch (refusal) {
      case Refusal::None:
        return {};
      case Refusal::MaxGateways:
        dropped[DropReason::MaxGateways].Add();
        return {};
      case Refusal::Closed:
        dropped[DropReason::Closed].Add();
        return ErrClosed;
    }
    return {};
  }

  void subscribe(const lorawan::EUI64& mac) {
    // A session closed as idle meanwhile is made anew: a subscription on it
    // would be lost with it.
    for (int tries = 0; tries < 2; tries++) {
      Refusal refusal = Refusal::None;
      auto s = session(mac, refusal);
      if (!s) return;
      s->Touch(clock.Monotonic());
      bool fresh = false;
      bool used = s->Use([&] {
        auto sub = std::make_shared<Subscription>(mac, hand);
        std::weak_ptr<Subscription> weak = sub;
        sub->Open([&](std::function<void()> notify) { return s->client->OpenDownlink(std::move(notify)); },
                  [this, weak] {
                    if (auto held = weak.lock()) dispatcher->Notify(std::move(held));
                  });
        fresh = s->Subscribe(std::move(sub));
      });
      if (!used) continue;
      if (fresh) {
        counters->subscribedGateways.Add();
        if (reports.TakeNamed(clock.Monotonic())) {
          log::Info("backend/thethingsnetwork: gateway subscribed to downlinks", log::F("gateway", mac));
        } else {
          reports.moreSubscribed.Add(1, mac.String());
        }
      }
      return;
    }
  }

  void unsubscribe(const lorawan::EUI64& mac) {
    auto s = sessions.Find(mac);
    if (!s) return;
    // Idle from here on: the five minutes are counted from the unsubscription.
    s->Touch(clock.Monotonic());
    if (s->Unsubscribe()) {
      counters->subscribedGateways.Sub();
      if (reports.TakeNamed(clock.Monotonic())) {
        log::Info("backend/thethingsnetwork: gateway unsubscribed from downlinks", log::F("gateway", mac));
      } else {
        reports.moreUnsubscribed.Add(1, mac.String());
      }
    }
  }

  // What Close discards is counted once: Close may be followed by the
  // destructor's own closing.
  std::atomic<bool> accounted{false};

  // Every session's streams get one shared grace to drain to the router,
  // then what is left is discarded, counted and said once.
  void closeSessions(Duration grace) {
    std::vector<std::shared_ptr<Session>> all = sessions.Close();
    for (auto& s : all) s->BeginClose();
    auto deadline = std::chrono::steady_clock::now() + grace;
    Session::Discarded left;
    for (auto& s : all) {
      Session::Discarded d = s->FinishClose(deadline);
      left.uplinks += d.uplinks;
      left.status += d.status;
    }
    if (accounted.exchange(true)) return;
    // The downlinks the gateway side did not take within the grace.
    const size_t downlinks = dispatcher ? dispatcher->DiscardPending() : 0;
    const uint64_t uplinks = left.uplinks, status = left.status;
    counters->uplinksDiscarded.Add(uplinks);
    counters->statusDiscarded.Add(status);
    counters->downlinksDiscarded.Add(downlinks);
    if (uplinks + status + downlinks == 0) return;
    log::Warning("backend/thethingsnetwork: discarded at shutdown", log::F("uplinks", uplinks),
                 log::F("status", status), log::F("downlinks", downlinks));
  }
};

size_t RouterConnectionOf(const lorawan::EUI64& mac, size_t connections) {
  if (connections <= 1) return 0;
  uint64_t v = 0;
  for (uint8_t b : mac.bytes) v = v << 8 | b;
  // A fixed mix (splitmix64's finaliser), not std::hash, which is the
  // identity here and would leave the pick to the low bits alone, and may
  // change with the library.
  v ^= v >> 30;
  v *= 0xbf58476d1ce4e5b9ULL;
  v ^= v >> 27;
  v *= 0x94d049bb133111ebULL;
  v ^= v >> 31;
  return static_cast<size_t>(v % connections);
}

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Backend::~Backend() {
  impl_->drainSubscriptions();
  impl_->configs.Close();
  impl_->stopTick();
  // The dispatcher may wait on a consumer that is gone.
  impl_->txPacketChan.Close();
  impl_->closer.reset();
  impl_->closeSessions(kIdleCloseGrace);
  impl_->dispatcher.reset();
}

Result<std::unique_ptr<Backend>> Backend::NewBackend(std::string_view discoveryServer,
                                                     std::string_view router, Options options) {
  RouteGRPCLog();
  ClientOptions co;
  co.clock = options.clock;
  co.rootCAs = options.rootCAs.empty() ? ProcessTrustPool().PEM() : options.rootCAs;
  co.dialRetries = options.dialRetries;
  co.stop = options.stop;
  co.plaintext = options.plaintext;
  co.keepaliveTimeout = options.keepaliveTimeout;
  co.heartbeats = options.heartbeats;
  if (co.plaintext) {
    log::Warning("backend/thethingsnetwork: dialling the discovery server and router without TLS");
  }
  auto impl = std::make_unique<Impl>(std::move(options), std::move(co));
  const ClientOptions& opts = impl->clientOptions;

  Announcement announcement{std::string(router), ""};
  if (!discoveryServer.empty()) {
    log::Info("backend/thethingsnetwork: connecting to discovery server...");
    auto disco = DiscoveryClient::New(discoveryServer, "ferrowick", getID(), opts);
    if (!disco) return Unexpected(disco.error());
    log::Info("backend/thethingsnetwork: getting router from discovery server");
    auto ann = (*disco)->Get("router", router);
    (*disco)->Close();
    if (!ann) return Unexpected(ann.error());
    announcement = Announcement{ann->net_address(), ann->certificate()};
  }

  log::Info("backend/thethingsnetwork: connecting to router...");
  const size_t pool = std::max<size_t>(1, impl->options.routerConnections);
  // One set of send queues and threads for the pool: the threads gather
  // completions, whichever connection they are for.
  auto queues = std::make_shared<internal::StreamQueues>(opts.heartbeats);
  ClientOptions dialOptions = opts;
  for (size_t i = 0; i < pool; i++) {
    // Each dial makes a channel with a subchannel pool of its own, so each
    // is a connection of its own, found dead and redialled on its own.
    bool plaintext = false;
    auto channel = Dial(announcement, dialOptions, &plaintext);
    if (!channel) {
      for (auto& c : impl->routerConns) c->Close();
      return Unexpected(channel.error());
    }
    // The first dial has found whether the router speaks TLS; the others
    // dial as it did, without trying (and warning) again.
    if (plaintext) dialOptions.plaintext = true;
    impl->routerConns.push_back(std::make_shared<RouterConn>(
        *channel, opts, queues, i == 0 ? "ttn-router-conn" : "ttn-router-conn-" + std::to_string(i)));
  }
  log::Info("backend/thethingsnetwork: connected to router", log::F("connections", pool));

  impl->dispatcher = std::make_unique<DownlinkDispatcher>(*impl->options.heartbeats, "ttn-downlink");
  impl->startTick();
  return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

void Backend::SetRxRateLimit(double limit) { impl_->rxRateLimit.store(limit); }

Error Backend::SetAccount(std::string_view server, std::string_view clientID,
                          std::string_view clientSecret) {
  AccountLookupOptions o;
  o.clock = &impl_->clock;
  o.rootCAs = impl_->clientOptions.rootCAs;
  o.maxWatched = impl_->options.maxGateways ? impl_->options.maxGateways + 16 : 1'000'000;
  o.maxConcurrent = impl_->options.lookupsAtOnce;
  o.timeout = impl_->options.lookupTimeout;
  o.firstBackoff = impl_->options.lookupBackoff;
  o.warnEvery = impl_->options.reportEvery;
  o.heartbeats = impl_->options.heartbeats;
  impl_->configs.UseAccountServer(
      std::make_unique<AccountLookups>(std::string(server), o),
      !clientID.empty() && !clientSecret.empty()
          ? AccountCredential::Basic(std::string(clientID), std::string(clientSecret))
          : AccountCredential{});
  return {};
}

Error Backend::AddGateway(std::string_view eui, std::string_view id, std::string_view key,
                          std::string_view token) {
  lorawan::EUI64 mac;
  if (Error err = mac.UnmarshalText(eui)) return err;
  Impl* impl = impl_.get();
  impl->configs.Configure(mac, GatewayConf{std::string(id), std::string(key), std::string(token), {}},
                          [impl](const lorawan::EUI64& m, const GatewayConf& conf) { impl->onConfigured(m, conf); });
  return {};
}

void Backend::InjectBridge(std::string_view bridge) {
  impl_->gatewayStatus.set_bridge(std::string(bridge));
}
void Backend::InjectRegion(std::string_view region) {
  impl_->gatewayStatus.set_region(std::string(region));
}
void Backend::InjectRTT(uint32_t rtt) { impl_->gatewayStatus.set_rtt(rtt); }

Error Backend::PublishGatewayRX(const lorawan::EUI64& mac, const gw::RXPacketBytes& packet) {
  Impl& impl = *impl_;
  auto refusal = impl.publish(mac, [&](Session& s) {
    double limit = impl.rxRateLimit.load(std::memory_order_relaxed);
    // Only what goes through is counted: a meter that counted the refused
    // frames too would keep a busy gateway above the limit for good.
    if (limit > 0 && s.rxRate.Rate() > limit) {
      s.rateDropped.fetch_add(1, std::memory_order_relaxed);
      s.uplinksRateLimited.fetch_add(1, std::memory_order_relaxed);
      impl.counters->uplinksDropped[DropReason::RateLimit].Add();
      return true;
    }
    // One message per publishing thread, refilled for each frame: it is
    // serialized by Send, and a fresh one per frame cost a dozen allocations.
    thread_local router::UplinkMessage msg;
    convertRXPacketInto(packet, impl.clock.Now(), msg);
    if (!s.uplink->Send(msg)) return false;
    s.uplinksTaken.fetch_add(1, std::memory_order_relaxed);
    s.rxRate.Update(1);
    return true;
  });
  return Impl::outcome(refusal, impl.counters->uplinksDropped);
}

Error Backend::PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket& stats) {
  Impl& impl = *impl_;
  auto refusal = impl.publish(mac, [&](Session& s) {
    gateway::Status status = convertStatsPacket(impl.gatewayStatus, stats);
    s.WithConf([&](const std::optional<GatewayConf>& conf) {
      if (conf) completeStatusFromSettings(status, conf->settings);
    });
    if (!s.status->Send(std::move(status))) return false;
    s.statusTaken.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  return Impl::outcome(refusal, impl.counters->statusDropped);
}

Error Backend::SubscribeGatewayTX(const lorawan::EUI64& mac) {
  Impl* impl = impl_.get();
  impl->submitSubscription([impl, mac] { impl->subscribe(mac); });
  return {};
}

Error Backend::UnSubscribeGatewayTX(const lorawan::EUI64& mac) {
  Impl* impl = impl_.get();
  impl->submitSubscription([impl, mac] { impl->unsubscribe(mac); });
  return {};
}

HandOff<gw::TXPacketBytes>& Backend::TXPacketChan() { return impl_->txPacketChan; }

bool Backend::RouterUp() {
  const auto& pool = impl_->routerConns;
  return !pool.empty() && std::all_of(pool.begin(), pool.end(), [](const auto& c) { return c->Up(); });
}

std::optional<gw::GatewayTTNView> Backend::GatewaySession(const lorawan::EUI64& mac) {
  std::shared_ptr<Session> s = impl_->sessions.Find(mac);
  if (!s) return std::nullopt;
  gw::GatewayTTNView v;
  v.GatewayID = s->id;
  bool configured = false;
  s->WithConf([&](const std::optional<GatewayConf>& conf) { configured = conf.has_value(); });
  v.Lookup = configured ? "configured" : s->LookupWatched() ? "looking up" : "none";
  v.Subscribed = s->Subscribed();
  double limit = impl_->rxRateLimit.load(std::memory_order_relaxed);
  v.RateLimited = limit > 0 && s->rxRate.Rate() > limit;
  v.UplinksQueued = s->uplinksTaken.load(std::memory_order_relaxed);
  v.UplinksRateLimited = s->uplinksRateLimited.load(std::memory_order_relaxed);
  v.StatusQueued = s->statusTaken.load(std::memory_order_relaxed);
  auto streamView = [](const StreamLook& l) {
    return gw::StreamView{l.state, l.queued, l.oldestAge, l.unconfirmed};
  };
  const StreamLook up = s->uplink->Look(), status = s->status->Look();
  v.Uplink = streamView(up);
  v.UplinksWritten = up.written;
  v.UplinksForwarded = up.confirmed;
  v.Status = streamView(status);
  v.StatusWritten = status.written;
  v.StatusForwarded = status.confirmed;
  if (auto down = s->DownlinkLook()) v.Downlink = streamView(*down);
  return v;
}

const thethingsnetwork::Counters& Backend::Counters() const { return *impl_->counters; }

void Backend::Close() {
  impl_->drainSubscriptions();
  // Lookups under way are abandoned: shutdown waits for none of them.
  impl_->configs.Close();
  impl_->closeSessions(impl_->options.closeGrace);
  for (auto& c : impl_->routerConns) c->Close();
}

}  // namespace ferrowick::thethingsnetwork
