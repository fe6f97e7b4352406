#include "tests/support/fake_clock.h"

namespace ferrowick {

// The monotonic clock starts far from the wall clock's epoch, so that a test
// mixing the two up reads times decades apart.
FakeClock::FakeClock(TimePoint start)
    : mono_(MonoTime(std::chrono::hours(1000))), wallOffset_(start.time_since_epoch() - mono_.time_since_epoch()) {}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return TimePoint(mono_.time_since_epoch() + wallOffset_);
}

MonoTime FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  MonoTime deadline = mono_ + d;
  auto self = sleeping_.insert(deadline);
  cv_.notify_all();
  bool woke = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
  sleeping_.erase(self);
  cv_.notify_all();
  return woke;
}

Clock::TimerId FakeClock::Schedule(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = nextId_++;
  timers_.emplace(mono_ + d, std::make_pair(id, std::move(fn)));
  cv_.notify_all();
  return id;
}

bool FakeClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  MonoTime target = mono_ + d;
  // Fire timers in deadline order, with the clock reading each one's deadline.
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto first = timers_.begin();
    if (first->first > mono_) mono_ = first->first;
    auto fn = std::move(first->second.second);
    timers_.erase(first);
    cv_.notify_all();
    lock.unlock();
    fn();
    lock.lock();
  }
  if (target > mono_) mono_ = target;
  cv_.notify_all();
  // Returns only once every sleeper that is due has woken: otherwise a loop
  // that has not yet run could take its next deadline from a later Advance
  // and skip a round, and a test could not tell it from a parked one.
  cv_.wait(lock, [&] { return sleeping_.empty() || *sleeping_.begin() > mono_; });
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wallOffset_ += d;
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleeping_.size() >= n; });
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return timers_.size() >= n; });
}

}  // namespace ferrowick
