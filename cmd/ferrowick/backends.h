#pragma once

// How the run operation builds the two backends, so that it can be tested
// with fakes.

#include <functional>
#include <memory>
#include <string_view>

#include "api/gw/sides.h"
#include "common/error.h"
#include "common/result.h"
#include "lorawan/eui64.h"
#include "ops/registry.h"

namespace ferrowick {

// The two sides live with the packet model, so that the backends implement
// them directly.
using TTNSide = gw::TTNSide;
using GatewaySide = gw::GatewaySide;

using GatewayCallback = std::function<Error(const lorawan::EUI64&)>;

// Builds the backends; the real one lives in real_backends.cpp.
class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual Result<std::unique_ptr<TTNSide>> NewTTNBackend(std::string_view discoveryServer,
                                                         std::string_view router) = 0;
  // `sockets`: how many sockets share the address; 0 lets the backend choose.
  virtual Result<std::unique_ptr<GatewaySide>> NewGatewayBackend(std::string_view bind, size_t sockets,
                                                                 GatewayCallback onNew,
                                                                 GatewayCallback onDelete) = 0;
  // Adds the counters of a backend that this factory built to `metrics`;
  // the registration must end before the backend does. Fakes count nothing.
  virtual ops::Registry::Registration RegisterMetrics(TTNSide&, ops::Registry&) { return {}; }
  virtual ops::Registry::Registration RegisterMetrics(GatewaySide&, ops::Registry&) { return {}; }
};

}  // namespace ferrowick
