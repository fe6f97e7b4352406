/*
 * Checks the libsystemd notifier against a fake manager's socket and the process environment. The
 * notifier is one static object that keeps no state: each call consults the environment anew, so a
 * variable changed in the middle of a test takes effect on the next call.
 */
#include "ops/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tests/support/ops_support.h"

namespace ferrowick::ops {
namespace {

using testing::FakeManager;

TEST(SystemNotifier, SendsStatesToTheManagersSocket) {
  FakeManager m;
  ASSERT_TRUE(m.Bound());
  SystemNotifier().Notify("READY=1\nSTATUS=gateways 0, uplinks forwarded 0");
  // Both lines arrive as one message, with the newline between them kept.
  EXPECT_EQ(m.Receive(), "READY=1\nSTATUS=gateways 0, uplinks forwarded 0");
  SystemNotifier().Notify("STOPPING=1");
  EXPECT_EQ(m.Receive(), "STOPPING=1");
}

TEST(SystemNotifier, WatchdogIntervalComesFromTheManager) {
  FakeManager m;
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::nullopt);
  ::setenv("WATCHDOG_USEC", "3000000", 1);
  // The variable is in microseconds: 3000000 make 3 s.
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::optional<Duration>(std::chrono::seconds(3)));
  // Meant for another process: not ours to answer.
  ::setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::nullopt);
  ::setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::optional<Duration>(std::chrono::seconds(3)));
}

TEST(SystemNotifier, WithoutManagerDoesNothing) {
  ::unsetenv("NOTIFY_SOCKET");
  SystemNotifier().Notify("READY=1");  // must neither fail nor block
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::nullopt);
}

}  // namespace
}  // namespace ferrowick::ops
