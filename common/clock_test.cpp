/*
 * Exercises a FakeClock, whose time the tests move by hand, and the process-wide SystemClock,
 * whose timer thread runs on real time. With the fake clock, a sleeper must have parked before
 * time is advanced, since its wait counts from the moment it goes to sleep. The real-clock tests
 * instead poll an atomic flag that a callback sets on the timer thread.
 */
#include "common/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ferrowick {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleeperWakesOnlyWhenTimeReachesDeadline) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.SleepFor(60s));
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59s);
  // Gives a thread woken too early, at 59 s of 60 s, real time to set the flag; without this the
  // next check could pass only because it had not run yet.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(FakeClock, StopEndsSleepEarly) {
  FakeClock clock;
  std::stop_source stop;
  std::thread t([&] { EXPECT_FALSE(clock.SleepFor(1h, stop.get_token())); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.request_stop();
  t.join();
}

TEST(FakeClock, TimersFireInDeadlineOrderWithTheirTime) {
  FakeClock clock;
  MonoTime start = clock.Monotonic();
  std::vector<std::pair<int, Duration>> fired;
  // Scheduled latest first, so that firing in order of scheduling would fail. Each callback
  // records the clock's time, which must be its own deadline and not the end of the advance.
  clock.Schedule(2s, [&] { fired.emplace_back(2, clock.Monotonic() - start); });
  clock.Schedule(1s, [&] { fired.emplace_back(1, clock.Monotonic() - start); });
  auto cancelled = clock.Schedule(1500ms, [&] { fired.emplace_back(9, 0s); });
  EXPECT_TRUE(clock.Cancel(cancelled));
  // Passes 1 s and the cancelled 1500 ms but stops 1 ms short of 2 s, so exactly one entry is
  // there.
  clock.Advance(1999ms);
  ASSERT_EQ(fired.size(), 1u);
  clock.Advance(1ms);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(fired[1], std::make_pair(2, Duration(2s)));
  EXPECT_EQ(clock.Monotonic() - start, 2s);
}

TEST(FakeClock, WallStepMovesNoTimerSleeperOrMonotonicTime) {
  for (Duration step : {Duration(1h), Duration(-1h)}) {
    SCOPED_TRACE(step.count());
    FakeClock clock;
    TimePoint wall = clock.Now();
    MonoTime mono = clock.Monotonic();
    std::atomic<bool> fired{false};
    clock.Schedule(10s, [&] { fired = true; });
    clock.StepWall(step);
    EXPECT_EQ(clock.Now() - wall, step);
    EXPECT_EQ(clock.Monotonic(), mono);
    clock.Advance(9s);
    EXPECT_FALSE(fired.load());
    clock.Advance(1s);
    EXPECT_TRUE(fired.load());
    // Both movements add up on the wall clock: for the step of -1 h it ends 3590 s behind its
    // start.
    EXPECT_EQ(clock.Now() - wall, step + Duration(10s));
    EXPECT_EQ(clock.Monotonic() - mono, 10s);
  }
}

TEST(SystemClock, TimerFires) {
  std::atomic<bool> fired{false};
  SystemClock().Schedule(1ms, [&] { fired = true; });
  for (int i = 0; i < 1000 && !fired; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
}

// The timer thread waits for the earliest timer; cancelling that one while
// it waits, then scheduling another that wakes it, must leave it reading
// nothing of the cancelled timer (AddressSanitizer shows it if it does).
TEST(SystemClock, CancelOfTheAwaitedTimerLeavesTheWaitSound) {
  std::atomic<bool> fired{false};
  // Let the thread reach its wait on the far timer before cancelling it.
  for (int round = 0; round < 3; round++) {
    // Cancel does not notify the timer thread, so from the second round on it is this Schedule
    // that wakes it from the wait on the cancelled deadline.
    Clock::TimerId far = SystemClock().Schedule(1h, [] {});
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(SystemClock().Cancel(far));
  }
  SystemClock().Schedule(1ms, [&] { fired = true; });
  for (int i = 0; i < 1000 && !fired; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
}

}  // namespace
}  // namespace ferrowick
