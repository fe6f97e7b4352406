#pragma once

// Locks whose use clang's -Wthread-safety checks against ABSL_GUARDED_BY
// and ABSL_EXCLUSIVE_LOCKS_REQUIRED, on the standard library's mutexes.
// absl::Mutex would give the same checks, but the system's Abseil is built
// without ThreadSanitizer's hooks: its locking is invisible to TSan, which
// then reports every access guarded by it as a race. The standard mutexes
// are pthread's, which TSan follows.
//
// The interface follows absl::Mutex's, so that the two are interchangeable
// where both are available instrumented.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "absl/base/thread_annotations.h"

namespace ferrowick {

// Await re-checks its condition whenever the mutex is let go of by anyone
// while a waiter is there, as absl::Mutex::Await does, so that no one has
// to remember to notify.
class ABSL_LOCKABLE Mutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { release(); }
  // For std::condition_variable_any, which unlocks and relocks while it
  // waits.
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { release(); }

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
  void release() {
    const bool wake = waiters_ > 0;
    mu_.unlock();
    if (wake) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;  // under mu_ itself
};

// Many readers or one writer.
class ABSL_LOCKABLE SharedMutex {
 public:
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  void ReaderLock() ABSL_SHARED_LOCK_FUNCTION() { mu_.lock_shared(); }
  void ReaderUnlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` exclusively for its scope.
template <class M>
class ABSL_SCOPED_LOCKABLE BasicMutexLock {
 public:
  explicit BasicMutexLock(M* mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_->Lock(); }
  ~BasicMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->Unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  M* const mu_;
};
using MutexLock = BasicMutexLock<Mutex>;
using WriterMutexLock = BasicMutexLock<SharedMutex>;

// Holds `mu` shared for its scope.
class ABSL_SCOPED_LOCKABLE ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex* mu) ABSL_SHARED_LOCK_FUNCTION(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderMutexLock() ABSL_UNLOCK_FUNCTION() { mu_->ReaderUnlock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex* const mu_;
};

}  // namespace ferrowick
