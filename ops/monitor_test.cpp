/*
 * Drives the monitor thread with a fake clock, so that ticks, summaries and stuck loops are
 * checked at exact times without real waiting. A shared fixture supplies the clock, the
 * heartbeats, a registry of traffic counters and a log sink, while a fake notifier records what
 * would go to the service manager. The tests repeat one cycle: wait for the thread to sleep on the
 * clock, advance it, then check what the tick sent or logged. Each test declares the monitor after
 * the fixture and the notifier, so its thread is joined before they are destroyed.
 */
#include "ops/monitor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/test_lines.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::ops {
namespace {

using namespace std::chrono_literals;

// The constructor fixes the watchdog interval the manager asks for, nullopt for none. Each state
// text is kept whole as one entry, so STATUS= and WATCHDOG=1 sent together count once.
class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(std::optional<Duration> watchdog) : watchdog_(watchdog) {}
  void Notify(std::string_view state) override { sent.Add(std::string(state)); }
  std::optional<Duration> WatchdogInterval() override { return watchdog_; }
  ferrowick::testing::LineLog sent;

 private:
  std::optional<Duration> watchdog_;
};

enum class Drop { CRC, RateLimit, Count };
std::string_view dropName(Drop d) { return d == Drop::CRC ? "crc" : "rate_limit"; }
enum class Ack { None, TooLate, Count };
// NONE is the acknowledgement without an error: the summary test adds 3 of these and 1 TOO_LATE
// and expects tx_ack_errors=1.
std::string_view ackName(Ack a) { return a == Ack::None ? "NONE" : "TOO_LATE"; }

struct Traffic {
  Gauge gateways;
  Counter forwarded, downlinks;
  CounterVec<Drop> dropped;
  CounterVec<Ack> acks;
  std::vector<Family> families() {
    std::vector<Family> f;
    f.push_back(GaugeFamily("ferrowick_gateways", "g", gateways));
    f.push_back(CounterFamily("ferrowick_uplinks_forwarded_total", "f", forwarded));
    f.push_back(VecFamily("ferrowick_uplinks_dropped_total", "d", MetricType::Counter, "reason", dropped, &dropName));
    f.push_back(CounterFamily("ferrowick_downlinks_sent_total", "s", downlinks));
    f.push_back(VecFamily("ferrowick_tx_acks_total", "a", MetricType::Counter, "error", acks, &ackName));
    return f;
  }
};

struct MonitorFixture {
  FakeClock clock;
  Heartbeats beats{clock};
  Registry metrics;
  Traffic t;
  // Declared after the registry and the counters, so it is destroyed before both: the collectors
  // hold references into t, and the registry must outlive its registrations.
  Registry::Registration reg = metrics.Add(t.families());
  ferrowick::testing::SinkLines log;
  MonitorFixture() { log::SetSink(&log); }
  // The sink is global and points into this object, so it is withdrawn before log is destroyed.
  ~MonitorFixture() { log::SetSink(nullptr); }
};

TEST(Monitor, AnswersTheWatchdogAtHalfItsIntervalWithStatus) {
  MonitorFixture f;
  FakeNotifier n(4s);
  Monitor m(f.clock, f.metrics, n, std::chrono::minutes(5), f.beats, 20s);
  f.t.gateways.Set(3);
  f.t.forwarded.Add(12);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // The tick is the shortest of half the 4 s watchdog interval, half the 20 s heartbeat period and
  // 10 s, so 2 s: nothing is due at 1999 ms, and the first message comes 1 ms later.
  f.clock.Advance(1999ms);
  EXPECT_EQ(n.sent.All().size(), 0u);
  f.clock.Advance(1ms);
  ASSERT_TRUE(n.sent.WaitCount(1, ferrowick::testing::LineLog::Contains("")));
  EXPECT_EQ(n.sent.All()[0], "STATUS=gateways 3, uplinks forwarded 12\nWATCHDOG=1");
}

TEST(Monitor, WithoutWatchdogSendsOnlyStatus) {
  MonitorFixture f;
  FakeNotifier n(std::nullopt);
  Monitor m(f.clock, f.metrics, n, std::chrono::minutes(5), f.beats, 20s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // Without a watchdog the tick is half of 20 s, which equals the 10 s cap.
  f.clock.Advance(10s);
  ASSERT_TRUE(n.sent.WaitCount(1, ferrowick::testing::LineLog::Contains("STATUS=")));
  EXPECT_EQ(n.sent.All()[0], "STATUS=gateways 0, uplinks forwarded 0");
}

TEST(Monitor, LogsTheSummaryOfEachIntervalAtInfoOnly) {
  MonitorFixture f;
  log::SetThreshold(4);
  FakeNotifier n(std::nullopt);
  f.t.forwarded.Add(100);  // counted before the monitor started: not in its interval
  Monitor m(f.clock, f.metrics, n, 30s, f.beats, 20s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(10s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.t.gateways.Set(2);
  f.t.forwarded.Add(5);
  f.t.dropped[Drop::CRC].Add(2);
  f.t.dropped[Drop::RateLimit].Add(1);
  f.t.downlinks.Add(4);
  f.t.acks[Ack::None].Add(3);
  f.t.acks[Ack::TooLate].Add(1);
  f.clock.Advance(10s);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  // Two ticks make 20 s, still short of the 30 s interval.
  EXPECT_EQ(f.log.Count(ferrowick::testing::LineLog::Contains("msg=summary")), 0u);
  f.clock.Advance(10s);
  auto isSummary = ferrowick::testing::LineLog::Contains("msg=summary");
  ASSERT_TRUE(f.log.WaitCount(1, isSummary));
  std::string line;
  for (const auto& l : f.log.All())
    if (isSummary(l)) line = l;
  // Counters appear as their growth within the interval, so 5 uplinks and not the total of 105,
  // while the gauge shows its current value. Drops are summed over their reasons, 2 + 1 = 3, and
  // also listed by reason.
  EXPECT_NE(line.find(" level=info msg=summary downlinks_refused=0 downlinks_sent=4 gateways=2 interval=30s "
                      "tx_ack_errors=1 tx_ack_errors_by=\"TOO_LATE=1\" uplinks_dropped=3 "
                      "uplinks_dropped_by=\"crc=2 rate_limit=1\" uplinks_forwarded=5 \n"),
            std::string::npos)
      << line;

  // A quiet bridge at warning level says nothing.
  log::SetThreshold(3);
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  f.clock.Advance(30s);
  // Lets the tick finish under the warning threshold; if info were let through earlier, its
  // summary could still be logged.
  ASSERT_TRUE(f.clock.WaitForSleepers(1));
  log::SetThreshold(4);
  EXPECT_EQ(f.log.Count(isSummary), 1u);
}

TEST(Monitor, WithholdsTheWatchdogWhileALoopIsStuckAndSaysWhich) {
  MonitorFixture f;
  FakeNotifier n(10s);
  auto pump = f.beats.Register("uplink-pump-0", 4s);
  auto other = f.beats.Register("stats-pump", 4s);
  Monitor m(f.clock, f.metrics, n, std::chrono::minutes(5), f.beats, 4s);  // ticks every 2 s
  auto isStuck = ferrowick::testing::LineLog::Contains("msg=\"loops stuck, no progress within their heartbeat period\"");
  auto isBack = ferrowick::testing::LineLog::Contains("msg=\"loops running again\"");
  size_t sent = 0;
  // Beats first and advances afterwards, so a beat carries the time before the 2 s step. A failed
  // ASSERT leaves only this lambda, hence the ASSERT_NO_FATAL_FAILURE around each call.
  auto tick = [&](bool beatPump) {
    if (beatPump) pump->Beat();
    other->Beat();
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(2s);
    // The log of sent states keeps growing, so the wait is for the running total, not for one more
    // message.
    ASSERT_TRUE(n.sent.WaitCount(++sent, ferrowick::testing::LineLog::Contains("STATUS=")));
  };
  const std::string alive = "STATUS=gateways 0, uplinks forwarded 0\nWATCHDOG=1";
  const std::string stuck = "STATUS=stuck: uplink-pump-0; gateways 0, uplinks forwarded 0";

  ASSERT_NO_FATAL_FAILURE(tick(true));  // the pump's last beat, at 0 s; the tick at 2 s
  EXPECT_EQ(n.sent.All().back(), alive);
  ASSERT_NO_FATAL_FAILURE(tick(false));  // 4 s: exactly its period, not beyond
  EXPECT_EQ(n.sent.All().back(), alive);
  ASSERT_NO_FATAL_FAILURE(tick(false));  // 6 s: late, seen one and a half periods after the beat
  EXPECT_EQ(n.sent.All().back(), stuck);
  ASSERT_NO_FATAL_FAILURE(tick(false));
  EXPECT_EQ(n.sent.All().back(), stuck);
  EXPECT_EQ(f.log.Count(isStuck), 1u);  // once per change, not per tick
  EXPECT_EQ(f.log.Count(ferrowick::testing::LineLog::Contains("level=error")), 1u);
  EXPECT_EQ(f.log.Count(ferrowick::testing::LineLog::Contains("loops=uplink-pump-0")), 1u);

  // The beat falls at 8 s, so at the 10 s tick it is 2 s old, within the 4 s period.
  ASSERT_NO_FATAL_FAILURE(tick(true));
  EXPECT_EQ(n.sent.All().back(), alive);
  ASSERT_TRUE(f.log.WaitCount(1, isBack));

  // A loop that ends unregisters: it is not stuck, it is gone.
  pump.reset();
  // These ticks fall at 12, 14 and 16 s. With its last beat at 8 s, a pump still registered would
  // count as stuck from 14 s on.
  ASSERT_NO_FATAL_FAILURE(tick(false));
  ASSERT_NO_FATAL_FAILURE(tick(false));
  ASSERT_NO_FATAL_FAILURE(tick(false));
  EXPECT_EQ(n.sent.All().back(), alive);
  EXPECT_EQ(f.log.Count(isStuck), 1u);
}

}  // namespace
}  // namespace ferrowick::ops
