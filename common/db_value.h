#pragma once

// A value as a database column hands it over, for the Scan operations of
// identifiers and keys. A byte string is its own kind, distinct from a text.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.h"

namespace ferrowick {

using DBValue = std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<uint8_t>, TimePoint>;

}  // namespace ferrowick
