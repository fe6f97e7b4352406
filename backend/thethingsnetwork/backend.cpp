#include "backend/thethingsnetwork/backend.h"

#include <malloc.h>

#include <deque>
#include <iterator>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "backend/thethingsnetwork/account_lookups.h"
#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/convert.h"
#include "backend/thethingsnetwork/data_rate_text.h"
#include "backend/thethingsnetwork/session.h"
#include "backend/thethingsnetwork/throttled_report.h"
#include "backend/thethingsnetwork/util.h"
#include "common/log.h"
#include "common/thread_priority.h"
#include "common/trust_pool.h"
#include "common/worker_pool.h"

// jemalloc's control call, present where the process runs on jemalloc (the
// bridge itself); absent (null) on glibc's allocator, as in the tests.
extern "C" int mallctl(const char*, void*, size_t*, void*, size_t) __attribute__((weak));

namespace ferrowick::thethingsnetwork {

namespace {

using namespace std::chrono_literals;

constexpr auto kCloseGrace = 2s;

// Allocators keep what was freed for themselves; without this a bridge that
// once served many gateways would hold their memory for good. jemalloc would
// return it by itself, but only as later allocations come along.
void returnFreedMemory() {
  malloc_trim(0);
  if (mallctl) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // every arena
}

const char* downlinkReason(DownlinkProblem p) {
  switch (p) {
    case DownlinkProblem::PayloadTooLong: return "payload over 255 bytes";
    case DownlinkProblem::InvalidPower: return "power outside 0 to 255 dBm";
    case DownlinkProblem::ZeroFrequency: return "frequency 0";
    default: return "";
  }
}

}  // namespace

// Locks, in the order in which they may nest (never the other way round):
//   subscriberMu (only around handing a change to the subscriber thread);
//   mutex (the session map), then confTableMu, then a session's own locks
//   (liveMu, then subMu or confMu, see session.h);
//   a stream's and the lookups' own locks, innermost, taken last.
// The lookup thread's callbacks take confTableMu and a session's locks,
// never mutex; the tick takes mutex and nothing that waits on the network.
struct Backend::Impl {
  std::shared_ptr<thethingsnetwork::Counters> counters = std::make_shared<thethingsnetwork::Counters>();
  Clock& clock;
  const Options options;
  ClientOptions clientOptions;

  // Set at start-up (SetAccount) before any gateway is seen; reset by Close.
  std::unique_ptr<AccountLookups> lookups;
  AccountCredential operatorCredential;  // for gateways without configuration

  std::shared_ptr<RouterConn> routerConn;
  std::atomic<double> rxRateLimit{0};
  HandOff<gw::TXPacketBytes> txPacketChan;
  // Written by AddGateway at start-up and by the configured gateways'
  // lookups afterwards.
  std::shared_mutex confTableMu;
  std::map<lorawan::EUI64, GatewayConf> gatewayConf;  // guarded by confTableMu
  // Written only at start-up by the Inject operations, copied per message.
  gateway::Status gatewayStatus;

  std::shared_mutex mutex;
  std::unordered_map<lorawan::EUI64, std::shared_ptr<Session>> gateways;  // guarded by mutex
  bool closed = false;                                                   // guarded by mutex

  ThrottledReport refusedGateways;
  ThrottledReport queueDrops[static_cast<size_t>(StreamKind::Count)];
  ThrottledReport streamFailures[static_cast<size_t>(StreamKind::Count)];
  ThrottledReport stalledStreams;
  // The router's names for the stream kinds, as the reports give them.
  static constexpr const char* kStreamNames[] = {"Uplink", "GatewayStatus", "Subscribe"};
  static const char* streamName(StreamKind k) { return kStreamNames[static_cast<size_t>(k)]; }
  static_assert(std::size(kStreamNames) == static_cast<size_t>(StreamKind::Count));

  // Sessions erased as idle finish closing here, off the tick.
  std::unique_ptr<WorkerPool> closer = std::make_unique<WorkerPool>(1, "ttn-close");

  // Subscription changes run on this one thread, in the order they were
  // asked for. The gateway registry asks under its write lock, and opening a
  // new gateway's three streams takes a few hundred microseconds: done
  // there, a burst of thousands of new gateways would hold up every other
  // datagram for seconds.
  std::mutex subscriberMu;
  std::unique_ptr<WorkerPool> subscriber;  // guarded by subscriberMu; gone once drained

  // Downlink dispatcher: one thread hands every gateway's downlinks over, in
  // the order in which each gateway's stream queued them.
  std::mutex dispatchMu;
  std::condition_variable dispatchCv;
  std::deque<std::shared_ptr<Subscription>> dispatchQueue;  // guarded by dispatchMu
  bool dispatchStop = false;                                // guarded by dispatchMu
  std::thread dispatcher;

  // The tick loop is a timer that re-arms itself every 5 s, so a FakeClock
  // runs it inside Advance. Guarded by tickMu, which a tick in progress holds.
  std::mutex tickMu;
  bool tickStopped = false;      // guarded by tickMu
  Clock::TimerId tickTimer = 0;  // guarded by tickMu
  bool transportRaiseRefused = false;  // guarded by tickMu
  // The names of the threads that end up doing the transport's work, and
  // how far above the rest of the process they run. gRPC's executor
  // ("default-executor", cut to the 15 characters a thread name holds) and
  // the threads that drive its callback API's queue hold the transport most
  // often. Whichever thread waits on a completion queue may be the one left
  // polling the connection, and then reads and writes for every gateway:
  // our status streams' queue thread, idle nearly always, was that one in
  // some runs, carrying a seventh of the bridge's CPU at normal priority.
  static constexpr std::string_view kTransportThreads[] = {"default-exec", "nexting_thread",
                                                           "ttn-status-"};
  static constexpr int kTransportNiceSteps = 10;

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
      queueDrops[static_cast<size_t>(kind)].Add(n, id);
    };
    // A router restart fails every gateway's streams at once: one line per
    // stream kind and minute, not one per stream.
    clientOptions.onStreamFailure = [this](StreamKind kind, const std::string& id, std::string_view error) {
      streamFailures[static_cast<size_t>(kind)].Add(1, id, error);
    };
  }

  void submitSubscription(std::function<void()> change) {
    std::lock_guard lock(subscriberMu);
    if (subscriber) subscriber->Submit(std::move(change));
  }

  // Lets queued subscription changes finish and takes no more.
  void drainSubscriptions() {
    std::unique_ptr<WorkerPool> s;
    {
      std::lock_guard lock(subscriberMu);
      s = std::move(subscriber);
    }
    s.reset();
  }

  // gRPC does the router connection's transport work, every gateway's
  // uplinks, on one of its own threads at a time. On a busy host
  // the scheduler's equal share per thread left that one thread so little
  // (runnable but waiting 70 % of the time) that uplinks backed up while
  // the bridge's own threads kept taking more; raised above them it keeps
  // up. Threads gRPC starts later are caught by the next tick. Without the
  // privilege for it this is said once. Called with tickMu held.
  void raiseTransport() {
    if (transportRaiseRefused) return;
    Error err;
    for (std::string_view name : kTransportThreads) RaiseThreadsNamed(name, kTransportNiceSteps, err);
    if (!err) return;
    transportRaiseRefused = true;
    log::Warning(
        "backend/thethingsnetwork: could not raise the router connection's transport threads, "
        "uplinks may back up on a busy host",
        log::F("error", err));
  }

  void tickLoop() {
    std::lock_guard lock(tickMu);
    if (tickStopped) return;
    tick();
    tickTimer = clock.Schedule(5s, [this] { tickLoop(); });
  }

  // Every 5 s: the rate meters, the stalled streams, the idle sessions, and
  // the reports that are due.
  void tick() {
    raiseTransport();
    MonoTime now = clock.Monotonic();
    MonoTime cutoff = now - options.idleAfter;
    // The walk over every session takes a few milliseconds at tens of
    // thousands of gateways: under the write lock it held up every publish
    // that long. It needs only the read lock; the write lock is taken for
    // the sessions that look idle.
    std::vector<lorawan::EUI64> looksIdle;
    // Logged once the lock is let go: a log sink that blocks must not hold
    // up new gateways, which wait for the write lock.
    std::vector<std::pair<lorawan::EUI64, uint64_t>> rateDrops;
    {
      std::shared_lock lock(mutex);
      for (auto& [mac, s] : gateways) {
        s->rxRate.Tick();
        if (uint64_t n = rateDropsDue(*s, now)) rateDrops.emplace_back(mac, n);
        if (s->uplink->CancelIfStalled()) stalledStreams.Add(1, s->id, streamName(StreamKind::Uplink));
        if (s->status->CancelIfStalled()) stalledStreams.Add(1, s->id, streamName(StreamKind::Status));
        if (s->LooksIdle(cutoff)) looksIdle.push_back(mac);
      }
    }
    for (const auto& [mac, dropped] : rateDrops) {
      log::Warning("backend/thethingsnetwork: gateway above the uplink rate limit, uplinks dropped",
                   log::F("gateway", mac), log::F("dropped", dropped),
                   log::F("limit", rxRateLimit.load(std::memory_order_relaxed)));
    }
    std::vector<std::shared_ptr<Session>> idle;
    if (!looksIdle.empty()) {
      std::unique_lock lock(mutex);
      if (closed) looksIdle.clear();
      for (const auto& mac : looksIdle) {
        auto it = gateways.find(mac);
        if (it == gateways.end() || !it->second->CloseIfIdle(cutoff)) continue;
        idle.push_back(std::move(it->second));
        gateways.erase(it);
      }
      for (auto& s : idle) {
        if (s->lookup && lookups) lookups->Cancel(*s->lookup);
      }
    }
    counters->sessions.Sub(static_cast<int64_t>(idle.size()));
    if (!idle.empty()) {
      log::Debug("backend/thethingsnetwork: closing idle sessions", log::F("count", idle.size()));
      for (auto& s : idle) s->BeginClose();
      closer->Submit([idle = std::move(idle)]() mutable {
        auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
        for (auto& s : idle) s->FinishClose(deadline);
        idle.clear();
        returnFreedMemory();
      });
    }
    if (auto due = refusedGateways.Take(now, options.reportEvery)) {
      log::Warning("backend/thethingsnetwork: too many gateways, records of new ones refused",
                   log::F("max_gateways", options.maxGateways), log::F("refused", due->count),
                   log::F("gateway", due->gateway));
    }
    if (auto due = stalledStreams.Take(now, options.reportEvery)) {
      log::Warning("backend/thethingsnetwork: router streams stalled, cancelled to reopen them",
                   log::F("stalled", due->count), log::F("gateway", due->gateway),
                   log::F("stream", due->detail));
    }
    for (size_t k = 0; k < std::size(kStreamNames); k++) {
      if (auto due = streamFailures[k].Take(now, options.reportEvery)) {
        log::Warning("backend/thethingsnetwork: router streams failed, reopening",
                     log::F("stream", std::string_view(kStreamNames[k])), log::F("failed", due->count),
                     log::F("gateway", due->gateway), log::F("error", due->detail));
      }
    }
    for (size_t k = 0; k < std::size(kStreamNames); k++) {
      if (auto due = queueDrops[k].Take(now, options.reportEvery)) {
        // Send streams drop while the router is away or the connection to
        // it falls behind what the gateways send; a downlink stream
        // drops while the gateway side does not take its downlinks.
        const char* msg =
            k == static_cast<size_t>(StreamKind::Downlink)
                ? "Dropping Downlink message, buffer full"
                : "backend/thethingsnetwork: router stream down or too slow, oldest messages dropped";
        log::Warning(msg, log::F("stream", std::string_view(kStreamNames[k])),
                     log::F("dropped", due->count), log::F("gateway", due->gateway));
      }
    }
  }

  // The frames a session's rate limit refused since its last report, when
  // a report is due; they then count as reported.
  uint64_t rateDropsDue(Session& s, MonoTime now) {
    if (s.rateDropped.load(std::memory_order_relaxed) == 0) return 0;
    if (s.lastRateWarning && now - *s.lastRateWarning < options.reportEvery) return 0;
    s.lastRateWarning = now;
    return s.rateDropped.exchange(0);
  }

  std::shared_ptr<Session> getGtw(const lorawan::EUI64& mac) {
    std::shared_lock lock(mutex);
    auto it = gateways.find(mac);
    return it == gateways.end() ? nullptr : it->second;
  }

  enum class Refusal { None, Closed, MaxGateways };

  std::shared_ptr<Session> newGtw(const lorawan::EUI64& mac, Refusal& refusal) {
    std::unique_lock lock(mutex);
    if (auto it = gateways.find(mac); it != gateways.end()) return it->second;
    if (closed) {
      refusal = Refusal::Closed;
      return nullptr;
    }
    if (options.maxGateways != 0 && gateways.size() >= options.maxGateways) {
      refusal = Refusal::MaxGateways;
      refusedGateways.Add(1, mac.String());
      return nullptr;
    }
    std::string id = "eui-" + mac.String();
    std::string token(kPlaceholderToken);
    std::optional<GatewayConf> conf;
    {
      std::shared_lock clock_(confTableMu);
      if (auto it = gatewayConf.find(mac); it != gatewayConf.end()) {
        id = it->second.id;
        token = it->second.token;
        conf = it->second;
      }
    }
    // A gateway without configuration opens its streams once its lookup has
    // answered or failed: opened with the placeholder token first, they
    // would only be refused by the router.
    bool lookup = !conf && lookups;
    auto s = std::make_shared<Session>(mac, id, token, std::move(conf), routerConn, lookup,
                                       clock.Monotonic());
    if (lookup) {
      std::weak_ptr<Session> weak = s;
      s->lookup = lookups->Watch(id, operatorCredential,
                                 [this, weak](const Result<AccountGateway>& r) { onLookup(weak, r); });
      if (!s->lookup) {
        s->Release();  // no room to look it up: the defaults it is
      } else {
        // However long the lookup waits for its turn, the streams wait no
        // longer than one lookup may take.
        clock.Schedule(options.lookupTimeout, [weak] {
          if (auto held = weak.lock()) held->Release();
        });
      }
    }
    gateways.emplace(mac, s);
    counters->sessions.Add();
    return s;
  }

  // The answer for a gateway without configuration, on the lookup thread.
  void onLookup(const std::weak_ptr<Session>& weak, const Result<AccountGateway>& r) {
    counters->accountLookups[r ? LookupResult::OK : LookupResult::Error].Add();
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

  // The answer for a configured gateway, on the lookup thread.
  void onConfiguredLookup(const lorawan::EUI64& mac, const Result<AccountGateway>& r) {
    counters->accountLookups[r ? LookupResult::OK : LookupResult::Error].Add();
    if (!r) return;
    GatewayConf conf;
    {
      std::unique_lock lock(confTableMu);
      auto it = gatewayConf.find(mac);
      if (it == gatewayConf.end()) return;
      it->second.settings = *r;
      if (r->AccessToken && !r->AccessToken->empty()) it->second.token = *r->AccessToken;
      conf = it->second;
    }
    log::Info("backend/thethingsnetwork: got config for gateway", log::F("GatewayID", conf.id));
    if (auto s = getGtw(mac)) {
      s->client->SetToken(conf.token);
      s->SetConf(std::move(conf));
    }
  }

  std::shared_ptr<Session> session(const lorawan::EUI64& mac, Refusal& refusal) {
    if (auto g = getGtw(mac)) return g;
    return newGtw(mac, refusal);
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
        auto sub = std::make_shared<Subscription>();
        sub->mac = mac;
        std::weak_ptr<Subscription> weak = sub;
        {
          // The dispatcher waits on this lock should a message arrive before
          // the stream is stored.
          std::lock_guard lock(sub->mu);
          sub->stream = s->client->OpenDownlink([this, weak] { notify(weak); });
        }
        fresh = s->Subscribe(std::move(sub));
      });
      if (!used) continue;
      if (fresh) counters->subscribedGateways.Add();
      return;
    }
  }

  void unsubscribe(const lorawan::EUI64& mac) {
    auto s = getGtw(mac);
    if (!s) return;
    // Idle from here on: the five minutes are counted from the unsubscription.
    s->Touch(clock.Monotonic());
    if (s->Unsubscribe()) counters->subscribedGateways.Sub();
  }

  void notify(const std::weak_ptr<Subscription>& weak) {
    auto sub = weak.lock();
    if (!sub) return;
    std::lock_guard lock(dispatchMu);
    dispatchQueue.push_back(std::move(sub));
    dispatchCv.notify_one();
  }

  void dispatch() {
    for (;;) {
      std::shared_ptr<Subscription> sub;
      {
        std::unique_lock lock(dispatchMu);
        dispatchCv.wait(lock, [&] { return dispatchStop || !dispatchQueue.empty(); });
        if (dispatchStop) return;
        sub = std::move(dispatchQueue.front());
        dispatchQueue.pop_front();
      }
      std::optional<router::DownlinkMessage> msg;
      {
        std::lock_guard lock(sub->mu);
        if (sub->stream) msg = sub->stream->Queue().TryTake();
      }
      // No message: this was the queue's closing notice, and the task of
      // this subscription ends here.
      if (!msg) continue;
      handleDownlink(sub->mac, *msg);
    }
  }

  void refuse(DownlinkRefusal why) { counters->downlinksRefused[why].Add(); }

  void handleDownlink(const lorawan::EUI64& mac, const router::DownlinkMessage& msg) {
    log::Info("backend/thethingsnetwork: message received", log::F("gateway", mac));
    DownlinkConversion conv = newTXPacketFromDownlink(mac, msg);
    switch (conv.problem) {
      case DownlinkProblem::None:
        txPacketChan.Put(std::move(*conv.packet));
        return;
      case DownlinkProblem::NotLoRaWAN:
        refuse(DownlinkRefusal::NotLoRaWAN);
        log::Error("backend/thethingsnetwork: received non-Lora message", log::F("gateway", mac));
        return;
      case DownlinkProblem::InvalidDataRate:
        refuse(DownlinkRefusal::InvalidDataRate);
        log::Error("backend/thethingsnetwork: could not convert data rate",
                   log::F("gateway", mac), log::F("error", ErrInvalidDataRate));
        return;
      case DownlinkProblem::NoGatewayConfiguration:
        refuse(DownlinkRefusal::NoGatewayConfiguration);
        log::Error("backend/thethingsnetwork: received message without gateway configuration",
                   log::F("gateway", mac));
        return;
      case DownlinkProblem::PayloadTooLong:
      case DownlinkProblem::InvalidPower:
      case DownlinkProblem::ZeroFrequency:
        refuse(conv.problem == DownlinkProblem::PayloadTooLong ? DownlinkRefusal::PayloadTooLong
               : conv.problem == DownlinkProblem::InvalidPower ? DownlinkRefusal::InvalidPower
                                                              : DownlinkRefusal::ZeroFrequency);
        log::Error("backend/thethingsnetwork: downlink refused", log::F("gateway", mac),
                   log::F("reason", std::string_view(downlinkReason(conv.problem))));
        return;
    }
  }

  void closeSessions() {
    std::unique_lock lock(mutex);
    closed = true;
    // All sessions share one grace period: a router that does not answer
    // costs it once, not once per stream.
    for (auto& [mac, s] : gateways) s->BeginClose();
    auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
    for (auto& [mac, s] : gateways) s->FinishClose(deadline);
  }
};

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Backend::~Backend() {
  impl_->drainSubscriptions();
  impl_->lookups.reset();
  {
    std::lock_guard lock(impl_->tickMu);
    impl_->tickStopped = true;
    if (impl_->tickTimer) impl_->clock.Cancel(impl_->tickTimer);
  }
  // The dispatcher may wait on a consumer that is gone.
  impl_->txPacketChan.Close();
  {
    std::lock_guard lock(impl_->dispatchMu);
    impl_->dispatchStop = true;
    impl_->dispatchCv.notify_all();
  }
  if (impl_->dispatcher.joinable()) impl_->dispatcher.join();
  impl_->closer.reset();
  impl_->closeSessions();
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
  auto channel = Dial(announcement, opts);
  if (!channel) return Unexpected(channel.error());
  impl->routerConn = std::make_shared<RouterConn>(*channel, opts);
  log::Info("backend/thethingsnetwork: connected to router");

  Impl* raw = impl.get();
  impl->dispatcher = std::thread([raw] { raw->dispatch(); });
  raw->tickLoop();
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
  impl_->lookups = std::make_unique<AccountLookups>(std::string(server), o);
  impl_->operatorCredential = !clientID.empty() && !clientSecret.empty()
                                  ? AccountCredential::Basic(std::string(clientID), std::string(clientSecret))
                                  : AccountCredential{};
  return {};
}

Error Backend::AddGateway(std::string_view eui, std::string_view id, std::string_view key,
                          std::string_view token) {
  lorawan::EUI64 mac;
  if (Error err = mac.UnmarshalText(eui)) return err;
  {
    std::unique_lock lock(impl_->confTableMu);
    impl_->gatewayConf[mac] = GatewayConf{std::string(id), std::string(key), std::string(token), {}};
  }
  if (impl_->lookups && (!token.empty() || !key.empty())) {
    // The gateway's own credential, for its own lookup only; a token wins.
    AccountCredential cred = !token.empty() ? AccountCredential::Bearer(std::string(token))
                                            : AccountCredential::Key(std::string(key));
    Impl* impl = impl_.get();
    impl->lookups->Watch(std::string(id), std::move(cred),
                         [impl, mac](const Result<AccountGateway>& r) { impl->onConfiguredLookup(mac, r); });
  }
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
      impl.counters->uplinksDropped[DropReason::RateLimit].Add();
      return true;
    }
    // One message per publishing thread, refilled for each frame: it is
    // serialized by Send, and a fresh one per frame cost a dozen allocations.
    thread_local router::UplinkMessage msg;
    convertRXPacketInto(packet, impl.clock.Now(), msg);
    if (!s.uplink->Send(msg)) return false;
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
    return s.status->Send(std::move(status));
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

// The router connection is not yet watched: up once dialled.
bool Backend::RouterUp() { return true; }

const thethingsnetwork::Counters& Backend::Counters() const { return *impl_->counters; }

void Backend::Close() {
  impl_->drainSubscriptions();
  // Lookups under way are abandoned: shutdown waits for none of them.
  impl_->lookups.reset();
  impl_->closeSessions();
  impl_->routerConn->Close();
}

}  // namespace ferrowick::thethingsnetwork
