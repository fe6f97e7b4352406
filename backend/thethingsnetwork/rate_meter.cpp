#include "backend/thethingsnetwork/rate_meter.h"

#include <cmath>

namespace ferrowick::thethingsnetwork {

const double RateMeter::kAlpha = 1.0 - std::exp(-5.0 / 60.0);

void RateMeter::Tick() {
  // Subtract what was read rather than zeroing, so events counted between
  // the load and the subtraction stay for the next tick.
  int64_t count = uncounted_.load(std::memory_order_relaxed);
  uncounted_.fetch_sub(count, std::memory_order_relaxed);
  // Kept per second rather than per nanosecond: a count of exactly limit x 5
  // must compare equal to the limit, which the round trip through
  // nanoseconds does not guarantee in floating point.
  double instant = static_cast<double>(count) / kTickSeconds;
  std::lock_guard lock(mu_);
  if (!initialised_) {
    rate_.store(instant, std::memory_order_relaxed);
    initialised_ = true;
  } else {
    double rate = rate_.load(std::memory_order_relaxed);
    rate_.store(rate + kAlpha * (instant - rate), std::memory_order_relaxed);
  }
}

double RateMeter::Rate() const { return rate_.load(std::memory_order_relaxed); }

}  // namespace ferrowick::thethingsnetwork
