#include "cmd/ferrowick/run.h"

#include "cmd/ferrowick/process_tuning.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/trust_pool.h"
#include "fmt/format.h"
#include "ops/operations.h"

namespace ferrowick {

void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Later signals stay blocked and pending: the shutdown runs to its end.
  return sig;
}

std::string_view SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "unknown";
  }
}

namespace {

struct SignalField {
  int sig;
  std::string String() const { return std::string(SignalName(sig)); }
};

// Reads the whole file; the error text names the failing step as the
// operator would see it from a shell.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return Unexpected(e);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

void loadRootCAs(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) log::Fatal("Could not load Root CA file", log::F("error", content.error()));
  if (ProcessTrustPool().AddPEM(*content) > 0) {
    if (log::Enabled(log::Level::Info)) log::Info(fmt::format("Using Root CAs from {}", path));
  } else {
    log::Warning("Could not load all CAs from the Root CA file");
  }
}

// An error line whose message wraps the failure's text; nothing is formatted
// when the threshold drops it (the pumps may fail once per record).
void logFailure(std::string_view format, const Error& e) {
  if (log::Enabled(log::Level::Error)) log::Error(Error::Wrap(format, e).Text());
}

// Records are taken a batch at a time: one lock and at most one wake-up per
// batch. Publishing is short and never blocks (the TTN client queues or
// drops), so one pump per frame queue carries any rate, and their number
// does not grow with gateways; each queue holding whole gateways, one pump
// per queue keeps each gateway's order. When the router cannot keep up the
// queues fill and the gateway side refuses new datagrams before
// acknowledging them, instead of queueing without bound.
constexpr size_t pumpBatch = 64;

template <class T, class F>
void pump(BatchQueue<T>& queue, F&& publish) {
  std::vector<T> batch;
  batch.reserve(pumpBatch);
  while (queue.TakeBatch(batch, pumpBatch)) {
    for (const T& record : batch) publish(record);
    batch.clear();
  }
}

}  // namespace

int Run(const Options& o, BackendFactory& factory, const std::function<int()>& waitSignal) {
  log::SetThreshold(o.logLevel);
  log::Info("starting Ferrowick", log::F("version", AppVersion()), log::F("docs", AppDocs()));

  if (!o.rootCAFile.empty()) loadRootCAs(o.rootCAFile);

  // Before the backends, so that /healthz and /readyz answer during start-up.
  auto opsResult = ops::Operations::Start(o.metricsBind, AppVersion());
  if (!opsResult) log::Fatal(fmt::format("could not setup metrics endpoint: {}", opsResult.error().Text()));
  std::unique_ptr<ops::Operations> operations = std::move(*opsResult);

  auto ttnResult = factory.NewTTNBackend(o.ttnDiscoveryServer, o.ttnRouter);
  if (!ttnResult) log::Fatal(fmt::format("could not setup ttn backend: {}", ttnResult.error().Text()));
  std::unique_ptr<TTNSide> ttn = std::move(*ttnResult);
  ops::Registry::Registration ttnMetrics = factory.RegisterMetrics(*ttn, operations->Metrics());
  operations->Set(ops::Condition::RouterConnected);
  ProcessTuning tuning(SystemClock());

  ttn->SetRxRateLimit(10.0);
  if (!o.ttnAccountServer.empty()) {
    if (Error e = ttn->SetAccount(o.ttnAccountServer, o.ttnAccountClientID, o.ttnAccountClientSecret)) {
      logFailure("could not set account server: %s", e);
    }
  }
  if (!o.ttnGatewayID.empty()) {
    if (Error e = ttn->AddGateway(o.ttnGatewayEUI, o.ttnGatewayID, o.ttnGatewayKey, o.ttnGatewayToken)) {
      logFailure("could not add gateway: %s", e);
    }
  }
  if (!o.ttnInjectBridge.empty()) ttn->InjectBridge(o.ttnInjectBridge);
  if (!o.ttnInjectRegion.empty()) ttn->InjectRegion(o.ttnInjectRegion);
  if (o.ttnInjectRTT != 0) ttn->InjectRTT(o.ttnInjectRTT);

  TTNSide* t = ttn.get();
  auto gwResult = factory.NewGatewayBackend(
      o.udpBind, o.udpSockets, [t](const lorawan::EUI64& mac) { return t->SubscribeGatewayTX(mac); },
      [t](const lorawan::EUI64& mac) { return t->UnSubscribeGatewayTX(mac); });
  if (!gwResult) log::Fatal(fmt::format("could not setup gateway backend: {}", gwResult.error().Text()));
  std::unique_ptr<GatewaySide> gateway = std::move(*gwResult);
  ops::Registry::Registration gatewayMetrics = factory.RegisterMetrics(*gateway, operations->Metrics());

  GatewaySide* g = gateway.get();
  std::vector<std::thread> uplinkPump;
  for (size_t i = 0; i < g->FrameShards(); i++) {
    uplinkPump.emplace_back([q = &g->Frames(i), t] {
      pump(*q, [t](const gw::RXPacketBytes& rx) {
        if (Error e = t->PublishGatewayRX(rx.RXInfo.MAC, rx)) logFailure("could not publish RXPacket: %s", e);
      });
    });
    std::string name = "uplink-pump-" + std::to_string(i);
    pthread_setname_np(uplinkPump.back().native_handle(), name.c_str());
  }
  std::thread statsPump([g, t] {
    pump(g->Stats(), [t](const gw::GatewayStatsPacket& stats) {
      if (Error e = t->PublishGatewayStats(stats.MAC, stats)) logFailure("could not publish GatewayStatsPacket: %s", e);
    });
  });
  std::thread downlinkPump([g, t] {
    while (auto tx = t->TXPacketChan().Take()) {
      if (Error e = g->Send(*tx)) logFailure("could not send TXPacket: %s", e);
    }
  });
  pthread_setname_np(statsPump.native_handle(), "stats-pump");
  pthread_setname_np(downlinkPump.native_handle(), "downlink-pump");
  operations->Set(ops::Condition::UDPListening);

  int sig = waitSignal();
  log::Info("signal received", log::F("signal", SignalField{sig}));
  log::Warning("shutting down server");
  operations->Stopping();

  (void)gateway->Close();
  ttn->Close();

  // Neither backend closes its queues; closing them here lets the pumps
  // end so that nothing outlives the backends it points to. Records still in
  // flight at this point are dropped, as they would be at process end.
  for (size_t i = 0; i < g->FrameShards(); i++) g->Frames(i).Close();
  g->Stats().Close();
  t->TXPacketChan().Close();
  for (auto& p : uplinkPump) p.join();
  statsPump.join();
  downlinkPump.join();
  return 0;
}

}  // namespace ferrowick
