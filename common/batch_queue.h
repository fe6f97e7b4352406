#pragma once

// A bounded queue that producers fill and consumers empty a batch at a time,
// so that one lock and at most one wake-up are paid per batch, not per value.
//
// Room is reserved before values exist: a producer that must not accept
// work it cannot keep (a datagram it is about to acknowledge) calls
// TryReserve first and pushes the values later with PutReserved, which then
// never fails for lack of room. Values come out in the order in which they
// were put. Any number of producers and consumers; one consumer per queue
// keeps the order of everything taken.
//
// Close wakes everyone: TakeBatch returns false once closed (values still
// queued are dropped, and counted in Close's result), PutReserved drops its
// values. Seal is the gentle end, for when the producers have finished:
// consumers take what is left before they see the end. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace ferrowick {

template <class T>
class BatchQueue {
 public:
  explicit BatchQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Reserves room for `n` values; false (nothing reserved) when the queue
  // cannot take them. Lock-free.
  bool TryReserve(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > capacity_) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }

  // Gives back room reserved and not used.
  void Unreserve(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  // Appends `values`, for which room was reserved, and empties the vector.
  void PutReserved(std::vector<T>& values) {
    if (values.empty()) return;
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        used_.fetch_sub(values.size(), std::memory_order_relaxed);
        values.clear();
        return;
      }
      wake = queue_.empty() && waiting_ > 0;
      for (auto& v : values) queue_.push_back(std::move(v));
    }
    values.clear();
    if (wake) cv_.notify_one();
  }

  // Reserves and appends one value; false (value dropped) when full or closed.
  bool TryPut(T value) {
    if (!TryReserve(1)) return false;
    std::vector<T> one;
    one.push_back(std::move(value));
    PutReserved(one);
    return true;
  }

  // Waits until values are queued and moves up to `max` of them to the end
  // of `out`; false once closed, or sealed and empty.
  bool TakeBatch(std::vector<T>& out, size_t max) {
    std::unique_lock lock(mu_);
    waiting_++;
    cv_.wait(lock, [&] { return ended() || !queue_.empty(); });
    waiting_--;
    return take(out, max);
  }

  // As TakeBatch, but waits at most `wait` (on the monotonic clock): true
  // with nothing added to `out` when the wait ran out first. For a loop that
  // must wake now and then to show that it is alive.
  bool TakeBatchFor(std::vector<T>& out, size_t max, std::chrono::nanoseconds wait) {
    std::unique_lock lock(mu_);
    waiting_++;
    bool ready = cv_.wait_for(lock, wait, [&] { return ended() || !queue_.empty(); });
    waiting_--;
    return !ready || take(out, max);
  }

  // Returns the number of values it dropped.
  size_t Close() {
    size_t dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped = queue_.size();
      used_.fetch_sub(dropped, std::memory_order_relaxed);
      queue_.clear();
    }
    cv_.notify_all();
    return dropped;
  }

  // For when the producers have finished: consumers take what is queued,
  // after which TakeBatch returns false. Values put later stay until Close
  // drops and counts them.
  void Seal() {
    {
      std::lock_guard lock(mu_);
      sealed_ = true;
    }
    cv_.notify_all();
  }

  // Values queued or reserved; a momentary figure.
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Capacity() const { return capacity_; }

 private:
  bool ended() const { return closed_ || (sealed_ && queue_.empty()); }

  bool take(std::vector<T>& out, size_t max) {
    if (ended()) return false;
    size_t n = 0;
    while (!queue_.empty() && n < max) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
      n++;
    }
    used_.fetch_sub(n, std::memory_order_relaxed);
    return true;
  }

  const size_t capacity_;
  std::atomic<size_t> used_{0};  // queued plus reserved
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;  // guarded by mu_
  int waiting_ = 0;      // consumers waiting to take; guarded by mu_
  bool closed_ = false;  // guarded by mu_
  bool sealed_ = false;  // guarded by mu_
};

}  // namespace ferrowick
