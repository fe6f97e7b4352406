#pragma once

// RateMeter: an exponentially weighted moving average of events per second
// over one minute, fed by Update and advanced by Tick every 5 seconds.
//
// Update is one atomic addition and Rate one atomic load (both come with every
// uplink); either may be called from any number of threads at once. Tick
// takes the meter's own lock. The rate changes only at ticks, so between two
// ticks every caller sees the same value.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ferrowick::thethingsnetwork {

class RateMeter {
 public:
  // The interval between two ticks that the meter assumes.
  static constexpr double kTickSeconds = 5.0;
  // 1 - e^(-5/60): the weight of one 5-second interval in a one-minute average.
  static const double kAlpha;

  // Counts n events.
  void Update(int64_t n) { uncounted_.fetch_add(n, std::memory_order_relaxed); }

  // Folds the events counted since the last tick into the average. The first
  // tick takes the interval's rate as it is, without smoothing.
  void Tick();

  // Events per second; 0 before the first tick.
  double Rate() const;

 private:
  std::atomic<int64_t> uncounted_{0};
  std::mutex mu_;
  // Events per second; written under mu_, read without it.
  std::atomic<double> rate_{0};
  bool initialised_ = false;  // guarded by mu_
};

}  // namespace ferrowick::thethingsnetwork
