#pragma once

// The delay before the n-th (re)connection attempt of a stream or a dial:
// exactly 1 s for attempt 0, else min(1.6^n s, 120 s) with +-20 % jitter.

#include <functional>

#include "common/clock.h"

namespace ferrowick::thethingsnetwork {

// A source of jitter in [-1, 1]; the default draws uniformly at random.
using JitterSource = std::function<double()>;
JitterSource RandomJitter();

// `jitter` in [-1, 1] scales the +-20 % band; it is not used for attempt 0.
Duration BackoffDelay(unsigned attempt, double jitter);

}  // namespace ferrowick::thethingsnetwork
