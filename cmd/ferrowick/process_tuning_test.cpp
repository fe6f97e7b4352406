#include "cmd/ferrowick/process_tuning.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/named_thread.h"

namespace ferrowick {
namespace {

using namespace std::chrono_literals;
using testing_support::NamedThread;
using testing_support::NiceOf;

// Any thread waiting on one of the streams' completion queues may be left
// polling the router connection: a status queue thread started after the
// first round is raised by the next one, other threads are left alone.
TEST(ProcessTuning, LaterRoundRaisesTransportThreadsStartedSince) {
  const int base = NiceOf(getpid());
  FakeClock clock;
  ProcessTuning tuning(clock);
  NamedThread status("ttn-status-0"), other("uplink-pump-0");
  clock.Advance(5s);
  if (NiceOf(status.tid) == base) {
    // Without the privilege nothing is raised (and the warning says so).
    GTEST_SKIP() << "raising threads is not permitted here";
  }
  EXPECT_EQ(NiceOf(status.tid), std::max(-20, base - ProcessTuning::kTransportNiceSteps));
  EXPECT_EQ(NiceOf(other.tid), base);
  clock.Advance(5s);
  EXPECT_EQ(clock.PendingTimers(), 1u) << "one round armed at a time";
}

}  // namespace
}  // namespace ferrowick
