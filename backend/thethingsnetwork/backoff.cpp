/*
 * Computes reconnect delays from an attempt number and a jitter value that is drawn separately.
 */
#include "backend/thethingsnetwork/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace ferrowick::thethingsnetwork {

JitterSource RandomJitter() {
  return [] {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
  };
}

Duration BackoffDelay(unsigned attempt, double jitter) {
  if (attempt == 0) return std::chrono::seconds(1);
  double seconds = std::min(std::pow(1.6, attempt), 120.0);
  // Jitter follows the cap, so attempt 11 with jitter 1 gives 144 s.
  seconds *= 1.0 + 0.2 * std::clamp(jitter, -1.0, 1.0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace ferrowick::thethingsnetwork
