/*
 * Checks the process's own figures against changes the test causes itself: one more open
 * descriptor, and a stretch of busy looping that must show up as CPU time.
 */
#include "ops/process_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace ferrowick::ops {
namespace {

TEST(ProcessMetrics, FiguresDescribeThisProcess) {
  ProcessFigures before = ReadProcessFigures();
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Read while fd is still open, so the two counts differ by just that one descriptor.
  ProcessFigures after = ReadProcessFigures();
  ::close(fd);
  EXPECT_EQ(after.openFDs, before.openFDs + 1);
  EXPECT_GT(before.openFDs, 2);  // at least the standard streams
  EXPECT_GT(before.residentBytes, 1 << 20);
  EXPECT_GE(before.maxFDs, before.openFDs);
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The test process started moments ago.
  EXPECT_LE(before.startTime, now + 0.1);
  EXPECT_GT(before.startTime, now - 60);
  // The loop spins rather than sleeps, because a sleep would pass wall time without adding CPU
  // time.
  volatile double x = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) x = x + 1;
  EXPECT_GT(ReadProcessFigures().cpuSeconds, before.cpuSeconds);
}

}  // namespace
}  // namespace ferrowick::ops
