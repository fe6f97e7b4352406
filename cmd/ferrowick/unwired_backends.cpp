// Used only while the backends are not part of the build: every start-up
// then ends with the fatal "could not setup ttn backend" line.
#include "cmd/ferrowick/real_backends.h"

namespace ferrowick {

namespace {
class UnwiredFactory final : public BackendFactory {
 public:
  Result<std::unique_ptr<TTNSide>> NewTTNBackend(std::string_view, std::string_view) override {
    return Unexpected(Error::New("this build has no TTN backend"));
  }
  Result<std::unique_ptr<GatewaySide>> NewGatewayBackend(std::string_view, size_t, GatewayCallback,
                                                         GatewayCallback) override {
    return Unexpected(Error::New("this build has no gateway backend"));
  }
};
}  // namespace

std::unique_ptr<BackendFactory> NewRealBackendFactory() { return std::make_unique<UnwiredFactory>(); }

}  // namespace ferrowick
