#pragma once

// Mutex: a std::mutex that clang's -Wthread-safety can follow (it carries
// Abseil's capability annotations), with waits for a condition on it.
// Abseil's own absl::Mutex would do, but Debian's is built without
// ThreadSanitizer's hooks, so a test under ThreadSanitizer could not see its
// locking; std::mutex it sees.
//
// Await re-checks its condition whenever the mutex is let go of by anyone
// while a waiter is there, so no one has to remember to notify.

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ferrowick::thethingsnetwork {

class ABSL_LOCKABLE Mutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() {
    const bool wake = waiters_ > 0;
    mu_.unlock();
    if (wake) cv_.notify_all();
  }

  // Waits, the mutex held, until `ready()` (called with it held) is true.
  template <class Pred>
  void Await(Pred ready) ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    std::unique_lock lock(mu_, std::adopt_lock);
    waiters_++;
    cv_.wait(lock, ready);
    waiters_--;
    lock.release();
  }
  // The same, until `deadline` at the latest; false when it came first.
  template <class Pred>
  bool AwaitUntil(std::chrono::steady_clock::time_point deadline, Pred ready)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(this) {
    std::unique_lock lock(mu_, std::adopt_lock);
    waiters_++;
    const bool met = cv_.wait_until(lock, deadline, ready);
    waiters_--;
    lock.release();
    return met;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;  // guarded by mu_ itself
};

class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace ferrowick::thethingsnetwork
