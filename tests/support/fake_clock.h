#pragma once

// A clock whose time moves only when a test says so.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "common/clock.h"

namespace ferrowick {

// Sleepers wake and timers fire inside Advance, in deadline order. The wall
// clock and the monotonic clock move together in Advance; StepWall moves the
// wall clock alone, as NTP or an operator does on a real host.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)));

  TimePoint Now() override;
  MonoTime Monotonic() override;
  bool SleepFor(Duration d, std::stop_token stop = {}) override;
  TimerId Schedule(Duration d, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  // Moves both clocks forward by `d`, firing due timers on the calling
  // thread and waking due sleepers; returns once they have left SleepFor.
  void Advance(Duration d);

  // Steps the wall clock by `d` (either sign); no timer fires, no sleeper
  // wakes, the monotonic clock stays.
  void StepWall(Duration d);

  size_t PendingTimers();

  // Waits (in real time, at most `timeout`) until at least `n` threads sleep
  // on this clock; false on time-out. Lets a test know a loop is parked.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Likewise for pending timers.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;  // signalled on every change of time, sleepers or timers
  MonoTime mono_;                   // guarded by mu_
  Duration wallOffset_;             // wall minus monotonic, in nanoseconds; guarded by mu_
  std::multiset<MonoTime> sleeping_;  // deadlines of the threads in SleepFor; guarded by mu_
  TimerId nextId_ = 1;              // guarded by mu_
  std::multimap<MonoTime, std::pair<TimerId, std::function<void()>>> timers_;  // guarded by mu_
};

}  // namespace ferrowick
