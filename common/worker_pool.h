#pragma once

// A fixed set of worker threads running short tasks from one queue.
//
// Submit never blocks. TrySubmit refuses a task once `maxQueued` tasks are
// waiting, which lets a producer shed load instead of growing without bound;
// SubmitWait waits for room instead, which passes the pressure back to it.
// The destructor stops taking tasks, lets the workers finish what is queued
// and joins them. Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrowick {

class WorkerPool {
 public:
  // `threads` 0 means one per hardware thread. `maxQueued` 0 means no limit.
  explicit WorkerPool(size_t threads = 0, size_t maxQueued = 0, std::string name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  bool TrySubmit(std::function<void()> task);
  void SubmitWait(std::function<void()> task);

  size_t Threads() const { return threads_.size(); }
  size_t Queued();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_;  // signalled when a task leaves the queue
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  size_t maxQueued_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrowick
