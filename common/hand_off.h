#pragma once

// A queue without capacity: Put waits until a consumer has taken the value,
// so nothing piles up between a producer and its consumer and nothing is
// dropped. Any number of producers and consumers; values are taken in the
// order in which producers got to put them.
//
// Close wakes everyone: waiting and later Puts return false (the value is
// not delivered), Take returns nothing once closed. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace ferrowick {

template <class T>
class HandOff {
 public:
  HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Blocks until a consumer takes `value` (true) or the hand-over is closed
  // before that (false).
  bool Put(T value) {
    std::unique_lock lock(mu_);
    producerCv_.wait(lock, [&] { return closed() || !slot_.has_value(); });
    if (closed()) return false;
    slot_.emplace(std::move(value));
    full_.store(true, std::memory_order_release);
    uint64_t mine = ++putSeq_;
    // A polling consumer rechecks the slot under the mutex before it
    // sleeps, so it is enough to wake a sleeper when nobody polls; waking
    // one anyway cost a futex call per value.
    if (pollingConsumers_ == 0) consumerCv_.notify_one();
    spinWhile(lock, [&] { return taken() < mine && !closed(); });
    producerCv_.wait(lock, [&] { return taken() >= mine || closed(); });
    if (taken() >= mine) return true;
    // Closed while our value still sat in the slot: take it back.
    slot_.reset();
    full_.store(false, std::memory_order_release);
    return false;
  }

  // Blocks until a value is there (returned) or the hand-over is closed.
  std::optional<T> Take() {
    std::optional<T> out;
    (void)take(out, std::nullopt);
    return out;
  }

  // As Take, but waits at most `wait` (on the monotonic clock): false once
  // closed; true otherwise, with the value in `out`, or `out` empty when the
  // wait ran out first. For a loop that must wake now and then to show that
  // it is alive.
  bool TakeFor(std::optional<T>& out, std::chrono::nanoseconds wait) {
    return take(out, std::chrono::steady_clock::now() + wait);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_.store(true, std::memory_order_release);
    producerCv_.notify_all();
    consumerCv_.notify_all();
  }

 private:
  bool take(std::optional<T>& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    out.reset();
    std::unique_lock lock(mu_);
    pollingConsumers_++;
    spinWhile(lock, [&] { return !closed() && !full_.load(std::memory_order_acquire); });
    pollingConsumers_--;
    auto ready = [&] { return closed() || slot_.has_value(); };
    if (!deadline) {
      consumerCv_.wait(lock, ready);
    } else if (!consumerCv_.wait_until(lock, *deadline, ready)) {
      return true;
    }
    if (!slot_.has_value()) return false;
    out.emplace(std::move(*slot_));
    slot_.reset();
    full_.store(false, std::memory_order_release);
    takenSeq_.fetch_add(1, std::memory_order_release);
    producerCv_.notify_all();
    return true;
  }

  // A hand-over is a rendezvous: each value costs the other side a wake-up,
  // and a futex wake-up (5-20 us here) capped the whole road at about 50k
  // values per second. Busy partners usually answer within microseconds, so
  // both sides poll briefly (some tens of microseconds) before they sleep.
  // They poll the atomic copies of the state, not the mutex: several
  // consumers polling through the mutex kept the producer from getting it.
  template <class Pred>
  void spinWhile(std::unique_lock<std::mutex>& lock, Pred waiting) {
    if (!waiting()) return;
    lock.unlock();
    for (int i = 0; i < 2000 && waiting(); i++) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    lock.lock();
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }
  uint64_t taken() const { return takenSeq_.load(std::memory_order_acquire); }

  std::mutex mu_;
  std::condition_variable producerCv_;
  std::condition_variable consumerCv_;
  std::optional<T> slot_;  // guarded by mu_
  uint64_t putSeq_ = 0;    // guarded by mu_
  int pollingConsumers_ = 0;  // consumers in spinWhile; guarded by mu_
  // Changed under mu_ only; read without it while polling.
  std::atomic<uint64_t> takenSeq_{0};
  std::atomic<bool> full_{false};  // slot_ holds a value
  std::atomic<bool> closed_{false};
};

}  // namespace ferrowick
