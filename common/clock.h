#pragma once

// The time sources and timers, behind one seam so that tests move time by
// hand instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace ferrowick {

// Wall-clock instant: only for times that go on the wire or into the log.
// Hosts step it (NTP, an operator, a resumed VM), so nothing that decides
// reads it.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// Monotonic instant, for every interval, age, expiry, deadline and back-off.
// A type of its own, so that it cannot be compared with or stored as a wall
// time by mistake.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  using TimerId = uint64_t;

  virtual ~Clock() = default;

  // The wall clock.
  virtual TimePoint Now() = 0;

  // The monotonic clock; never moves back, unaffected by wall-clock steps.
  virtual MonoTime Monotonic() = 0;

  // Blocks the calling thread until `d` has passed on the monotonic clock.
  // Returns false early when `stop` is requested.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;

  // Runs `fn` once, on a thread of the clock's, after `d` of monotonic time.
  // Callbacks must be short and must not block. Thread-safe.
  virtual TimerId Schedule(Duration d, std::function<void()> fn) = 0;

  // Cancels a timer that has not fired yet; returns true if it was pending.
  // A callback already running is not waited for.
  virtual bool Cancel(TimerId id) = 0;
};

// The real clock; one process-wide instance with one timer thread, started
// on the first Schedule.
Clock& SystemClock();

}  // namespace ferrowick
