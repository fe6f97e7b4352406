#pragma once

// A fixed set of worker threads running short tasks from one queue.
//
// Submit never blocks; the queue is not bounded, so producers bound what
// they submit. The destructor stops taking tasks, lets the workers finish
// what is queued and joins them. Thread-safe.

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
  // `threads` 0 means one per hardware thread.
  explicit WorkerPool(size_t threads = 0, std::string name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);

  size_t Threads() const { return threads_.size(); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace ferrowick
