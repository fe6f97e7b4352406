#pragma once

#include <cstdint>
#include <memory>

#include "cmd/ferrowick/backends.h"

namespace ferrowick {

// The factory of the real gateway UDP backend and TTN backend; the TTN
// backend serves at most `maxGateways` gateways at once (0: no limit).
std::unique_ptr<BackendFactory> NewRealBackendFactory(uint64_t maxGateways = 20000);

}  // namespace ferrowick
