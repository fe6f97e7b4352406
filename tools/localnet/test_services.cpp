// The stand-in behind the TTN backend's test seam.

#include "backend/thethingsnetwork/test_services.h"

#include "tools/localnet/localnet.h"

namespace ferrowick::thethingsnetwork::testing_support {

namespace {

// Adapts a running Localnet to the Services interface by forwarding each call to net_. It is the
// sole owner of the Localnet: Shutdown() leaves net_ set, so the Localnet is freed only when this
// object is destroyed.
class LocalServices final : public Services {
 public:
  explicit LocalServices(std::unique_ptr<localnet::Localnet> net) : net_(std::move(net)) {}
  const std::string& RouterAddr() const override { return net_->RouterAddr(); }
  const std::string& DiscoveryAddr() const override { return net_->DiscoveryAddr(); }
  const std::string& AccountAddr() const override { return net_->AccountAddr(); }
  Result<size_t> HandleInputLine(std::string_view line) override { return net_->HandleInputLine(line); }
  void Shutdown() override { net_->Shutdown(); }

 private:
  std::unique_ptr<localnet::Localnet> net_;
};

}  // namespace

// Copies the seam's config field by field into localnet::Config, starts a Localnet from it and
// hands that to a LocalServices. A field added to either config must be copied here too, or it
// silently keeps its default.
Result<std::unique_ptr<Services>> StartServices(ServicesConfig config) {
  localnet::Config c;
  c.router = config.router;
  for (const auto& g : config.gateways) {
    // Designated initializers must follow the order in which the target struct declares its
    // members.
    c.gateways.push_back({.id = g.id,
                          .token = g.token,
                          .key = g.key,
                          .accessToken = g.accessToken,
                          .latitude = g.latitude,
                          .longitude = g.longitude,
                          .altitude = g.altitude,
                          .brand = g.brand,
                          .model = g.model,
                          .description = g.description});
  }
  // Matched by position, not by name, so keep delay, neverAnswer, failStatus in this order.
  c.accountBehaviour = {config.accountBehaviour.delay, config.accountBehaviour.neverAnswer,
                        config.accountBehaviour.failStatus};
  c.shutdownGrace = config.shutdownGrace;
  c.routerPingFloor = config.routerPingFloor;
  c.out = std::move(config.out);
  auto net = localnet::Localnet::Start(std::move(c));
  // A failed start passes its error on, and no Services object is created.
  if (!net) return Unexpected(net.error());
  return std::unique_ptr<Services>(new LocalServices(std::move(*net)));
}

std::string TokenPrint(std::string_view token) { return localnet::TokenPrint(token); }

}  // namespace ferrowick::thethingsnetwork::testing_support
