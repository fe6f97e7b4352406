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
    rate_ = instant;
    initialised_ = true;
  } else {
    rate_ += kAlpha * (instant - rate_);
  }
}

double RateMeter::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

}  // namespace ferrowick::thethingsnetwork
