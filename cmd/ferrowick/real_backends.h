#pragma once

#include <memory>

#include "cmd/ferrowick/backends.h"

namespace ferrowick {

// The factory of the real gateway UDP backend and TTN backend.
std::unique_ptr<BackendFactory> NewRealBackendFactory();

}  // namespace ferrowick
