#pragma once

// A thread with a name, idle until destroyed, for tests of what is done to
// threads found by name (their priority). Its kernel thread ID is known once
// the constructor returns.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ferrowick::testing_support {

class NamedThread {
 public:
  explicit NamedThread(const char* name) {
    t_ = std::thread([this] {
      tid = gettid();
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    pthread_setname_np(t_.native_handle(), name);
    while (tid == 0) std::this_thread::yield();
  }
  ~NamedThread() {
    stop_ = true;
    t_.join();
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  std::atomic<pid_t> tid{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// The nice value of a thread (or, given the process ID, of the process).
inline int NiceOf(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

}  // namespace ferrowick::testing_support
