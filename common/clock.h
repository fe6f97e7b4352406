#pragma once

// The time source and timers, behind one seam so that tests move time by hand
// (FakeClock) instead of sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

namespace ferrowick {

// Wall-clock instant with nanosecond resolution.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  using TimerId = uint64_t;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Blocks the calling thread until `d` has passed on this clock. Returns
  // false early when `stop` is requested.
  virtual bool SleepFor(Duration d, std::stop_token stop = {}) = 0;

  // Runs `fn` once, on a thread of the clock's, after `d`. Callbacks must be
  // short and must not block. Thread-safe.
  virtual TimerId Schedule(Duration d, std::function<void()> fn) = 0;

  // Cancels a timer that has not fired yet; returns true if it was pending.
  // A callback already running is not waited for.
  virtual bool Cancel(TimerId id) = 0;
};

// The real clock; one process-wide instance with one timer thread, started
// on the first Schedule.
Clock& SystemClock();

// A clock whose time moves only when a test says so. Sleepers wake and timers
// fire inside Advance, in deadline order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  TimerId Schedule(Duration d, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward by `d`, firing due timers on the calling thread and
  // waking due sleepers; returns once they have left SleepFor.
  void Advance(Duration d);

  // Number of threads blocked in SleepFor and of pending timers.
  size_t Sleepers();
  size_t PendingTimers();

  // Waits (in real time, at most `timeout`) until at least `n` threads sleep
  // on this clock; false on time-out. Lets a test know a loop is parked.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Likewise for pending timers.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;  // signalled on every change of time, sleepers or timers
  TimePoint now_;                   // guarded by mu_
  std::multiset<TimePoint> sleeping_;  // deadlines of the threads in SleepFor; guarded by mu_
  TimerId nextId_ = 1;              // guarded by mu_
  std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;  // guarded by mu_
};

}  // namespace ferrowick
