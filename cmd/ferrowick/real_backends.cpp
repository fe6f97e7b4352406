#include "cmd/ferrowick/real_backends.h"

#include "backend/thethingsnetwork/backend.h"
#include "common/log.h"
#include "gateway/backend.h"

namespace ferrowick {

namespace {

class RealFactory final : public BackendFactory {
 public:
  Result<std::unique_ptr<TTNSide>> NewTTNBackend(std::string_view discovery, std::string_view router) override {
    auto b = thethingsnetwork::Backend::NewBackend(discovery, router);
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
};

}  // namespace

std::unique_ptr<BackendFactory> NewRealBackendFactory() { return std::make_unique<RealFactory>(); }

}  // namespace ferrowick
