#include "cmd/ferrowick/run.h"

#include "cmd/ferrowick/process_tuning.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmd/ferrowick/pumps.h"
#include "common/heartbeat.h"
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

// Far more than any bundle of root certificates (a distribution's whole
// bundle is a few hundred kilobytes), and little enough that a wrong path
// (a device, a log file) cannot swell the process before it has started.
constexpr size_t rootCAFileLimit = 1 << 20;

// Reads the whole file, at most `limit` bytes; the error text names the
// failing step as the operator would see it from a shell.
Result<std::string> readFile(const std::string& path, size_t limit) {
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
    if (content.size() > limit) {
      ::close(fd);
      return Unexpected(Error::New(fmt::format("read {}: larger than {} bytes", path, limit)));
    }
  }
  ::close(fd);
  return content;
}

void loadRootCAs(const std::string& path) {
  auto content = readFile(path, rootCAFileLimit);
  if (!content) log::Fatal("Could not load Root CA file", log::F("error", content.error()));
  if (ProcessTrustPool().AddPEM(*content) > 0) {
    if (log::Enabled(log::Level::Info)) log::Info(fmt::format("Using Root CAs from {}", path));
  } else {
    log::Warning("Could not load all CAs from the Root CA file");
  }
}

// An error line whose message wraps the failure's text.
void logFailure(std::string_view format, const Error& e) {
  if (log::Enabled(log::Level::Error)) log::Error(Error::Wrap(format, e).Text());
}

}  // namespace

int Run(const Options& o, BackendFactory& factory, const std::function<int()>& waitSignal, Clock& clock) {
  log::SetThreshold(o.logLevel);
  log::Info("starting Ferrowick", log::F("version", AppVersion()), log::F("docs", AppDocs()));

  if (!o.rootCAFile.empty()) loadRootCAs(o.rootCAFile);

  // Before the backends, so that /healthz and /readyz answer during start-up.
  ops::OperationsOptions opsOptions;
  opsOptions.heartbeatPeriod = o.heartbeatPeriod;
  opsOptions.gatewaySeries = o.metricsGateways;
  auto opsResult = ops::Operations::Start(o.metricsBind, AppVersion(), opsOptions);
  if (!opsResult) log::Fatal(fmt::format("could not setup metrics endpoint: {}", opsResult.error().Text()));
  std::unique_ptr<ops::Operations> operations = std::move(*opsResult);

  auto ttnResult = factory.NewTTNBackend(o.ttnDiscoveryServer, o.ttnRouter);
  if (!ttnResult) log::Fatal(fmt::format("could not setup ttn backend: {}", ttnResult.error().Text()));
  std::unique_ptr<TTNSide> ttn = std::move(*ttnResult);
  ops::Registry::Registration ttnMetrics = factory.RegisterMetrics(*ttn, operations->Metrics());
  operations->Set(ops::Condition::RouterConnected);
  TTNSide* t = ttn.get();
  // Until Stopping below, which comes before the backend ends.
  operations->Follow(ops::Condition::RouterConnected, [t] { return t->RouterUp(); });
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

  auto gwResult = factory.NewGatewayBackend(
      o.udpBind, o.udpSockets, [t](const lorawan::EUI64& mac) { return t->SubscribeGatewayTX(mac); },
      [t](const lorawan::EUI64& mac) { return t->UnSubscribeGatewayTX(mac); });
  if (!gwResult) log::Fatal(fmt::format("could not setup gateway backend: {}", gwResult.error().Text()));
  std::unique_ptr<GatewaySide> gateway = std::move(*gwResult);
  ops::Registry::Registration gatewayMetrics = factory.RegisterMetrics(*gateway, operations->Metrics());

  // Declared after both sides, and let go of before they close.
  gw::JoinedGatewayViews views(*gateway, *ttn);
  ops::GatewaySource::Attachment shown = operations->ShowGateways(views);

  Pumps pumps(*gateway, *ttn, ProcessHeartbeats(), o.heartbeatPeriod);
  operations->Set(ops::Condition::UDPListening);

  int sig = waitSignal();
  log::Info("signal received", log::F("signal", SignalField{sig}));
  log::Warning("shutting down server");
  operations->Stopping();
  shown.reset();

  // The gateway side first, so that no datagram is acknowledged any more;
  // then what the queues between the sides hold goes on to the TTN side,
  // which in its Close gives its own streams the same grace.
  pumps.BeginShutdown();
  (void)gateway->Close();
  pumps.Drain(clock, o.shutdownGrace);
  ttn->Close();
  Pumps::Discarded d = pumps.Stop();
  if (d.Any()) {
    log::Warning("records discarded at shutdown", log::F("uplinks", d.uplinks), log::F("status", d.status),
                 log::F("downlinks", d.downlinks));
  } else {
    log::Info("every queued record handed on at shutdown");
  }
  return 0;
}

}  // namespace ferrowick
