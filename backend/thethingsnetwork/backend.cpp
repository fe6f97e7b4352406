#include "backend/thethingsnetwork/backend.h"

#include <deque>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "backend/thethingsnetwork/account.h"
#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/convert.h"
#include "backend/thethingsnetwork/data_rate_text.h"
#include "backend/thethingsnetwork/rate_meter.h"
#include "backend/thethingsnetwork/util.h"
#include "common/log.h"
#include "common/trust_pool.h"
#include "common/worker_pool.h"

namespace ferrowick::thethingsnetwork {

namespace {

using namespace std::chrono_literals;

const Error ErrClosed = Error::New("backend/thethingsnetwork: backend is closed");

struct gtwConf {
  std::string id;
  std::string key;  // kept, never sent to the router
  std::string token;
  AccountGateway settings;
};

// One downlink subscription: the stream and the gateway it feeds. The
// dispatcher keeps it alive while it has messages to hand over.
struct subscription {
  lorawan::EUI64 mac;
  std::mutex mu;                          // held while the stream is being set
  std::unique_ptr<DownlinkStream> stream;  // guarded by mu
};

struct gtw {
  std::string id;
  std::shared_mutex confMu;
  std::optional<gtwConf> conf;  // guarded by confMu
  std::shared_ptr<GatewayClient> client;
  std::unique_ptr<UplinkStream> uplink;
  std::unique_ptr<StatusStream> status;
  // Written and read by the subscriber thread only, and by Close once that
  // thread has been drained.
  std::shared_ptr<subscription> downlink;
  RateMeter rxRate;

  // Uplink, downlink, status, then the client, each in two steps (see
  // SendStream) so that Backend::Close can run the first step for every
  // session before waiting on any.
  void BeginClose() {
    if (uplink) uplink->BeginClose();
    if (downlink) {
      std::lock_guard lock(downlink->mu);
      if (downlink->stream) downlink->stream->Close();
    }
    if (status) status->BeginClose();
  }

  void FinishClose(std::chrono::steady_clock::time_point deadline) {
    if (uplink) uplink->FinishClose(deadline);
    if (downlink) {
      std::lock_guard lock(downlink->mu);
      if (downlink->stream) downlink->stream->Wait();
    }
    if (status) status->FinishClose(deadline);
    if (client) client->Close();
  }

  void Close() {
    BeginClose();
    FinishClose(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
};

}  // namespace

struct Backend::Impl {
  thethingsnetwork::Counters counters;
  Clock& clock;
  ClientOptions clientOptions;

  std::mutex accountMu;
  std::shared_ptr<AccountClient> accountServer;  // guarded by accountMu
  std::shared_ptr<RouterConn> routerConn;
  std::atomic<double> rxRateLimit{0};
  HandOff<gw::TXPacketBytes> txPacketChan;
  // Written only by AddGateway at start-up, read under mutex afterwards.
  std::map<lorawan::EUI64, gtwConf> gatewayConf;
  std::unordered_map<lorawan::EUI64, std::shared_ptr<gtw>> gateways;  // guarded by mutex
  // Written only at start-up by the Inject operations, copied per message.
  gateway::Status gatewayStatus;
  std::shared_mutex mutex;
  bool closed = false;  // guarded by mutex

  std::atomic<bool> stopping{false};
  std::unique_ptr<WorkerPool> refreshPool;

  // Subscription changes run on this one thread, in the order they were
  // asked for. The gateway registry asks under its write lock, and opening a
  // new gateway's three streams takes a few hundred microseconds: done
  // there, a burst of thousands of new gateways would hold up every other
  // datagram for seconds.
  std::mutex subscriberMu;
  std::unique_ptr<WorkerPool> subscriber;  // guarded by subscriberMu; gone once drained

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

  void subscribe(const lorawan::EUI64& mac) {
    auto g = session(mac);
    if (!g) return;
    auto sub = std::make_shared<subscription>();
    sub->mac = mac;
    std::weak_ptr<subscription> weak = sub;
    {
      // The dispatcher waits on this lock should a message arrive before the
      // stream is stored.
      std::lock_guard lock(sub->mu);
      sub->stream = g->client->OpenDownlink([this, weak] { notify(weak); });
    }
    // A stream left open here would keep delivering every downlink a second
    // time, with nothing left to close it; what it has queued is still
    // handed over.
    if (auto old = std::move(g->downlink)) {
      std::lock_guard lock(old->mu);
      if (old->stream) old->stream->Close();
    }
    g->downlink = std::move(sub);
  }

  void unsubscribe(const lorawan::EUI64& mac) {
    auto g = getGtw(mac);
    if (!g || !g->downlink) return;
    std::lock_guard lock(g->downlink->mu);
    if (g->downlink->stream) g->downlink->stream->Close();
  }

  // Downlink dispatcher: one thread hands every gateway's downlinks over, in
  // the order in which each gateway's stream queued them.
  std::mutex dispatchMu;
  std::condition_variable dispatchCv;
  std::deque<std::shared_ptr<subscription>> dispatchQueue;  // guarded by dispatchMu
  bool dispatchStop = false;                                // guarded by dispatchMu
  std::thread dispatcher;

  // The tick loop is a timer that re-arms itself every 5 s, so a FakeClock
  // runs it inside Advance. Guarded by tickMu, which a tick in progress holds.
  std::mutex tickMu;
  bool tickStopped = false;      // guarded by tickMu
  Clock::TimerId tickTimer = 0;  // guarded by tickMu

  void tickLoop() {
    std::lock_guard lock(tickMu);
    if (tickStopped) return;
    tick();
    tickTimer = clock.Schedule(5s, [this] { tickLoop(); });
  }

  Impl(Clock& c, ClientOptions o, size_t accountThreads)
      : clock(c),
        clientOptions(std::move(o)),
        refreshPool(std::make_unique<WorkerPool>(accountThreads, "ttn-account")),
        subscriber(std::make_unique<WorkerPool>(1, "ttn-subscribe")) {}

  void tick() {
    std::shared_lock lock(mutex);
    for (auto& [mac, g] : gateways) g->rxRate.Tick();
  }

  std::shared_ptr<gtw> getGtw(const lorawan::EUI64& mac) {
    std::shared_lock lock(mutex);
    auto it = gateways.find(mac);
    return it == gateways.end() ? nullptr : it->second;
  }

  std::shared_ptr<gtw> newGtw(const lorawan::EUI64& mac) {
    std::unique_lock lock(mutex);
    if (auto it = gateways.find(mac); it != gateways.end()) return it->second;
    if (closed) return nullptr;
    auto g = std::make_shared<gtw>();
    g->id = "eui-" + mac.String();
    std::string token(kPlaceholderToken);
    if (auto it = gatewayConf.find(mac); it != gatewayConf.end()) {
      g->id = it->second.id;
      token = it->second.token;
      g->conf = it->second;
    }
    g->client = std::make_shared<GatewayClient>(routerConn, g->id, token);
    std::shared_ptr<AccountClient> account;
    {
      std::lock_guard alock(accountMu);
      account = accountServer;
    }
    if (!g->conf && account) startRefresh(g, account);
    g->uplink = g->client->OpenUplink();
    g->status = g->client->OpenStatus();
    gateways.emplace(mac, g);
    return g;
  }

  std::shared_ptr<gtw> session(const lorawan::EUI64& mac) {
    if (auto g = getGtw(mac)) return g;
    return newGtw(mac);
  }

  void startRefresh(std::shared_ptr<gtw> g, std::shared_ptr<AccountClient> account) {
    refreshPool->Submit([this, g = std::move(g), account = std::move(account)] {
      if (stopping.load()) return;
      auto reply = account->FindGateway(g->id);
      if (!reply) {
        log::Debug("backend/thethingsnetwork: could not get config for gateway",
                   log::F("GatewayID", g->id), log::F("error", reply.error()));
        return;
      }
      log::Info("backend/thethingsnetwork: got config for gateway", log::F("GatewayID", g->id));
      std::unique_lock lock(g->confMu);
      gtwConf conf{g->id, "", "", *reply};
      if (reply->AccessToken) {
        conf.token = *reply->AccessToken;
        g->client->SetToken(conf.token);
      }
      g->conf = std::move(conf);
    });
  }

  void notify(const std::weak_ptr<subscription>& weak) {
    auto sub = weak.lock();
    if (!sub) return;
    std::lock_guard lock(dispatchMu);
    dispatchQueue.push_back(std::move(sub));
    dispatchCv.notify_one();
  }

  void dispatch() {
    for (;;) {
      std::shared_ptr<subscription> sub;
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

  void handleDownlink(const lorawan::EUI64& mac, const router::DownlinkMessage& msg) {
    log::Info("backend/thethingsnetwork: message received", log::F("gateway", mac));
    DownlinkConversion conv = newTXPacketFromDownlink(mac, msg);
    switch (conv.problem) {
      case DownlinkProblem::None:
        txPacketChan.Put(std::move(*conv.packet));
        return;
      case DownlinkProblem::NotLoRaWAN:
        log::Error("backend/thethingsnetwork: received non-Lora message", log::F("gateway", mac));
        return;
      case DownlinkProblem::InvalidDataRate:
        log::Error("backend/thethingsnetwork: could not convert data rate",
                   log::F("gateway", mac), log::F("error", ErrInvalidDataRate));
        return;
      case DownlinkProblem::NoGatewayConfiguration:
        log::Error("backend/thethingsnetwork: received message without gateway configuration",
                   log::F("gateway", mac));
        return;
    }
  }
};

Backend::Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Backend::~Backend() {
  impl_->drainSubscriptions();
  impl_->stopping = true;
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
  impl_->refreshPool.reset();
  {
    std::unique_lock lock(impl_->mutex);
    for (auto& [mac, g] : impl_->gateways) g->Close();
  }
}

Result<std::unique_ptr<Backend>> Backend::NewBackend(std::string_view discoveryServer,
                                                     std::string_view router, Options options) {
  RouteGRPCLog();
  ClientOptions co;
  co.clock = options.clock;
  co.rootCAs = options.rootCAs.empty() ? ProcessTrustPool().PEM() : options.rootCAs;
  co.dialRetries = options.dialRetries;
  auto impl = std::make_unique<Impl>(*options.clock, co, options.accountThreads);

  Announcement announcement{std::string(router), ""};
  if (!discoveryServer.empty()) {
    log::Info("backend/thethingsnetwork: connecting to discovery server...");
    auto disco = DiscoveryClient::New(discoveryServer, "ferrowick", getID(), co);
    if (!disco) return Unexpected(disco.error());
    log::Info("backend/thethingsnetwork: getting router from discovery server");
    auto ann = (*disco)->Get("router", router);
    (*disco)->Close();
    if (!ann) return Unexpected(ann.error());
    announcement = Announcement{ann->net_address(), ann->certificate()};
  }

  log::Info("backend/thethingsnetwork: connecting to router...");
  auto channel = Dial(announcement, co);
  if (!channel) return Unexpected(channel.error());
  impl->routerConn = std::make_shared<RouterConn>(*channel, co);
  log::Info("backend/thethingsnetwork: connected to router");

  Impl* raw = impl.get();
  impl->dispatcher = std::thread([raw] { raw->dispatch(); });
  raw->tickLoop();
  return std::unique_ptr<Backend>(new Backend(std::move(impl)));
}

void Backend::SetRxRateLimit(double limit) { impl_->rxRateLimit.store(limit); }

Error Backend::SetAccount(std::string_view server, std::string_view clientID,
                          std::string_view clientSecret) {
  auto account = std::make_shared<AccountClient>(std::string(server), impl_->clientOptions.rootCAs);
  if (!clientID.empty() && !clientSecret.empty()) account->SetBasicAuth(clientID, clientSecret);
  std::lock_guard lock(impl_->accountMu);
  impl_->accountServer = std::move(account);
  return {};
}

Error Backend::AddGateway(std::string_view eui, std::string_view id, std::string_view key,
                          std::string_view token) {
  lorawan::EUI64 mac;
  if (Error err = mac.UnmarshalText(eui)) return err;
  gtwConf conf{std::string(id), std::string(key), std::string(token), {}};
  std::shared_ptr<AccountClient> account;
  {
    std::lock_guard lock(impl_->accountMu);
    account = impl_->accountServer;
  }
  if (account && (!token.empty() || !key.empty())) {
    if (!token.empty()) {
      account->SetToken(token);
    } else {
      account->SetAccessKey(key);
    }
    auto reply = account->FindGateway(id);
    if (!reply) return reply.error();
    conf.settings = *reply;
    if (reply->AccessToken && !reply->AccessToken->empty()) conf.token = *reply->AccessToken;
  }
  impl_->gatewayConf[mac] = std::move(conf);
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
  auto g = impl_->session(mac);
  if (!g) return ErrClosed;
  g->rxRate.Update(1);
  double limit = impl_->rxRateLimit.load(std::memory_order_relaxed);
  if (limit > 0 && g->rxRate.Rate() > limit) return {};
  g->uplink->Send(convertRXPacket(packet, impl_->clock.Now()));
  return {};
}

Error Backend::PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket& stats) {
  auto g = impl_->session(mac);
  if (!g) return ErrClosed;
  gateway::Status status = convertStatsPacket(impl_->gatewayStatus, stats);
  {
    std::shared_lock lock(g->confMu);
    if (g->conf) completeStatusFromSettings(status, g->conf->settings);
  }
  g->status->Send(std::move(status));
  return {};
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

const thethingsnetwork::Counters& Backend::Counters() const { return impl_->counters; }

void Backend::Close() {
  impl_->drainSubscriptions();
  std::unique_lock lock(impl_->mutex);
  impl_->closed = true;
  // All sessions share one grace period: a router that does not answer
  // costs it once, not once per stream.
  for (auto& [mac, g] : impl_->gateways) g->BeginClose();
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (auto& [mac, g] : impl_->gateways) g->FinishClose(deadline);
  impl_->routerConn->Close();
}

}  // namespace ferrowick::thethingsnetwork
