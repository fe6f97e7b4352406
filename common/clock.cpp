#include "common/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace ferrowick {

namespace {

class RealClock final : public Clock {
 public:
  ~RealClock() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }

  MonoTime Monotonic() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }

  bool SleepFor(Duration d, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }

  TimerId Schedule(Duration d, std::function<void()> fn) override {
    auto at = std::chrono::steady_clock::now() + d;
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    TimerId id = nextId_++;
    index_.emplace(id, timers_.emplace(at, std::make_pair(id, std::move(fn))));
    cv_.notify_all();
    return id;
  }

  // Thousands of stream timers may be cancelled at once (a closing backend),
  // so a cancel finds its timer through the index, not by a scan.
  bool Cancel(TimerId id) override {
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    timers_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        // A copy: the wait reads the deadline again once it wakes, and a
        // Cancel meanwhile frees the timer's node.
        const auto at = first->first;
        cv_.wait_until(lock, at);
        continue;
      }
      auto fn = std::move(first->second.second);
      index_.erase(first->second.first);
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  TimerId nextId_ = 1;     // guarded by mu_
  using Timers =
      std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, std::function<void()>>>;
  Timers timers_;                                         // guarded by mu_
  std::unordered_map<TimerId, Timers::iterator> index_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: timers may be scheduled from threads that outlive main.
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace ferrowick
