#pragma once

#include <cstdint>
#include <memory>

#include "cmd/ferrowick/backends.h"

namespace ferrowick {

// The factory of the real gateway UDP backend and TTN backend; the TTN
// backend serves at most `maxGateways` gateways at once (0: no limit) and,
// with `plaintext`, dials without TLS.
std::unique_ptr<BackendFactory> NewRealBackendFactory(uint64_t maxGateways = 20000,
                                                      bool plaintext = false);

}  // namespace ferrowick
