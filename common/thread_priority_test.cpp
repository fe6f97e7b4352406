#include "common/thread_priority.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace ferrowick {
namespace {

int niceOf(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

// A named thread that waits until told to end, reporting its id.
struct Named {
  explicit Named(const char* name) {
    t = std::thread([this] {
      tid = gettid();
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    pthread_setname_np(t.native_handle(), name);
    while (tid == 0) std::this_thread::yield();
  }
  ~Named() {
    stop = true;
    t.join();
  }
  std::atomic<pid_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread t;
};

TEST(RaiseThreadsNamed, RaisesOnlyThreadsWithThePrefixOnce) {
  const int base = niceOf(getpid());
  Named a("fw-raise-a"), b("fw-raise-b"), other("fw-other");
  Error err;
  size_t changed = RaiseThreadsNamed("fw-raise", 3, err);
  if (err) {
    // Without CAP_SYS_NICE nothing may be raised, and the failure is told.
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(niceOf(a.tid), base);
    GTEST_SKIP() << "not permitted here: " << err.Text();
  }
  EXPECT_EQ(changed, 2u);
  EXPECT_EQ(niceOf(a.tid), std::max(-20, base - 3));
  EXPECT_EQ(niceOf(b.tid), std::max(-20, base - 3));
  EXPECT_EQ(niceOf(other.tid), base);
  EXPECT_EQ(niceOf(gettid()), base);
  // Threads already raised are left alone: a second pass changes nothing.
  EXPECT_EQ(RaiseThreadsNamed("fw-raise", 3, err), 0u);
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace ferrowick
