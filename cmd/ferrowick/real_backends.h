#pragma once

#include <cstdint>
#include <memory>

#include "cmd/ferrowick/backends.h"

namespace ferrowick {

namespace gateway {
class Backend;
}
namespace thethingsnetwork {
class Backend;
}

// The factory of the real gateway UDP backend and TTN backend; the TTN
// backend serves at most `maxGateways` gateways at once (0: no limit) and,
// with `plaintext`, dials without TLS.
std::unique_ptr<BackendFactory> NewRealBackendFactory(uint64_t maxGateways = 20000,
                                                      bool plaintext = false);

// The real backends behind the run operation's seams; they take ownership.
std::unique_ptr<GatewaySide> WrapGatewayBackend(std::unique_ptr<gateway::Backend> backend);
std::unique_ptr<TTNSide> WrapTTNBackend(std::unique_ptr<thethingsnetwork::Backend> backend);

}  // namespace ferrowick
