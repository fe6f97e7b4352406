/*
 * Builds the gateway and TTN backends the service runs on and connects their counters to the
 * metrics registry. The options are translated into a backend's own settings at the moment it is
 * built. A build error goes back to the caller as it came, while a success is handed over as an
 * owning pointer to the abstract side. Registering metrics casts that side back to its concrete
 * type, so it takes sides built by this factory and no others.
 */
#include "cmd/ferrowick/real_backends.h"

#include "backend/thethingsnetwork/backend.h"
#include "common/log.h"
#include "gateway/backend.h"
#include "ops/backend_metrics.h"

namespace ferrowick {

namespace {

class RealFactory final : public BackendFactory {
 public:
  explicit RealFactory(const Options& options) : options_(options) {}
  Result<std::unique_ptr<TTNSide>> NewTTNBackend(std::string_view discovery, std::string_view router) override {
    thethingsnetwork::Backend::Options o;
    o.maxGateways = options_.maxGateways;
    o.plaintext = options_.ttnPlaintext;
    o.keepaliveTimeout = options_.ttnKeepaliveTimeout;
    // Run already spends this same grace draining the pumps before it closes the TTN side, so with
    // 2 s a shutdown can take about 4 s.
    o.closeGrace = options_.shutdownGrace;
    o.routerConnections = options_.ttnRouterConnections;
    auto b = thethingsnetwork::Backend::NewBackend(discovery, router, o);
    if (!b) return Unexpected(b.error());
    return std::unique_ptr<TTNSide>(std::move(*b));
  }
  Result<std::unique_ptr<GatewaySide>> NewGatewayBackend(std::string_view bind, size_t sockets,
                                                         GatewayCallback onNew, GatewayCallback onDelete) override {
    gateway::Backend::Options o;
    o.sockets = sockets;
    // A socket that fails under the running service leaves it deaf to
    // every gateway: the process ends so that its supervisor restarts it.
    o.onLoopFailure = [](const Error& e) { log::Fatal(e.Text()); };
    auto b = gateway::Backend::NewBackend(bind, std::move(onNew), std::move(onDelete), o);
    if (!b) return Unexpected(b.error());
    return std::unique_ptr<GatewaySide>(std::move(*b));
  }
  // The sides given here are the backends built above.
  ops::Registry::Registration RegisterMetrics(TTNSide& side, ops::Registry& r) override {
    return ops::RegisterTTNMetrics(r, static_cast<thethingsnetwork::Backend&>(side).Counters());
  }
  ops::Registry::Registration RegisterMetrics(GatewaySide& side, ops::Registry& r) override {
    return ops::RegisterGatewayMetrics(r, static_cast<gateway::Backend&>(side).Counters());
  }

 private:
  // A copy, so the factory does not depend on the caller's Options staying alive.
  const Options options_;
};

}  // namespace

std::unique_ptr<BackendFactory> NewRealBackendFactory(const Options& options) {
  return std::make_unique<RealFactory>(options);
}

}  // namespace ferrowick
