#pragma once

#include <memory>

#include "cmd/ferrowick/backends.h"
#include "cmd/ferrowick/options.h"

namespace ferrowick {

// The factory of the real gateway UDP backend and TTN backend, set from the
// options: the TTN backend serves at most maxGateways gateways at once (0:
// no limit), dials without TLS with ttnPlaintext, drops a connection that
// does not answer within ttnKeepaliveTimeout, and gives its streams
// shutdownGrace to drain when it closes.
std::unique_ptr<BackendFactory> NewRealBackendFactory(const Options& options);

}  // namespace ferrowick
