#include "cmd/ferrowick/process_tuning.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace ferrowick {
namespace {

using namespace std::chrono_literals;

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

// Any thread waiting on one of the streams' completion queues may be left
// polling the router connection: a status queue thread started after the
// first round is raised by the next one, other threads are left alone.
TEST(ProcessTuning, LaterRoundRaisesTransportThreadsStartedSince) {
  const int base = niceOf(getpid());
  FakeClock clock;
  ProcessTuning tuning(clock);
  Named status("ttn-status-0"), other("uplink-pump-0");
  clock.Advance(5s);
  if (niceOf(status.tid) == base) {
    // Without the privilege nothing is raised (and the warning says so).
    GTEST_SKIP() << "raising threads is not permitted here";
  }
  EXPECT_EQ(niceOf(status.tid), std::max(-20, base - ProcessTuning::kTransportNiceSteps));
  EXPECT_EQ(niceOf(other.tid), base);
  clock.Advance(5s);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "one round armed at a time";
}

}  // namespace
}  // namespace ferrowick
