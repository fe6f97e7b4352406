#include "common/grpc_deadline.h"
#include "backend/thethingsnetwork/queue_gatherer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "backend/thethingsnetwork/stream_state.h"
#include "common/heartbeat.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork::internal {
namespace {

using namespace std::chrono_literals;

// An alarm stands in for a stream's operation: begun on one of the queues,
// its event comes when it fires.
struct AlarmOp final : AsyncOp {
  void done(bool) override { handled++; }
  void Start(GatheredQueue& q, std::chrono::microseconds after) {
    q.Begin();
    alarm.Set(q.cq(), GRPCDeadlineAfter(after), this);
  }
  grpc::Alarm alarm;
  std::atomic<int> handled{0};
};

// Waits until every op was handled once; false after `limit`.
bool allHandledWithin(const std::vector<std::unique_ptr<AlarmOp>>& ops, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& op : ops) {
    while (op->handled.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    if (op->handled.load() != 1) return false;
  }
  return true;
}

// What was not handled is left alive: a cancelled alarm's event would still
// come, to a freed op.
void leakOnFailure(std::vector<std::unique_ptr<AlarmOp>>& ops) {
  if (::testing::Test::HasFailure())
    for (auto& op : ops) (void)op.release();
}

// Each queue's event reaches the thread, also one begun on a queue it does
// not wait on while it is parked with nothing else under way: only the
// wake-up gets it there.
// A gatherer each time: one that has just had work dozes instead.
TEST(QueueGatherer, HandlesEveryQueuesEventsAfterParking) {
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    auto g = QueueGatherer::Start("test-gather", 3);
    ASSERT_EQ(g->Queues(), 3u);
    std::vector<std::unique_ptr<AlarmOp>> ops;
    ops.push_back(std::make_unique<AlarmOp>());
    // Well after the thread has stopped lingering and parked.
    std::this_thread::sleep_for(20ms);
    ops.back()->Start(*g->Queue(i), 5ms);
    EXPECT_TRUE(allHandledWithin(ops, 5s));
    leakOnFailure(ops);
    g->Stop();
  }
}

// Operations begun from several threads at once, in bursts with pauses
// long enough for the gatherer to linger, doze and park between them, all
// complete exactly once: none is lost between its looks, its parking and
// its wake-ups, nor taken twice when the beginners take events themselves,
// also while it parks and is woken (a beginner may then take the wake-up).
TEST(QueueGatherer, NoEventIsLeftBehindUnderConcurrentBeginnings) {
  struct Case {
    const char* name;
    bool take;
  };
  for (const Case& c : {Case{"the gatherer takes every event", false},
                        Case{"the beginners take what is there", true}}) {
    SCOPED_TRACE(c.name);
    auto g = QueueGatherer::Start("test-gather", 4);
    constexpr int kThreads = 4, kBursts = 25, kPerBurst = 8;
    std::vector<std::vector<std::unique_ptr<AlarmOp>>> ops(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        std::minstd_rand rng(t + 1);
        for (int b = 0; b < kBursts; b++) {
          for (int k = 0; k < kPerBurst; k++) {
            ops[t].push_back(std::make_unique<AlarmOp>());
            GatheredQueue& q = *g->Queue(rng() % g->Queues());
            ops[t].back()->Start(q, std::chrono::microseconds(rng() % (c.take ? 50 : 500)));
            if (c.take) q.TakeReady();
          }
          // Once past the time a gatherer dozes after its last work.
          const bool park = c.take && b == kBursts / 2;
          std::this_thread::sleep_for(park ? std::chrono::microseconds(1'200'000)
                                           : std::chrono::microseconds(rng() % 4000));
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) {
      SCOPED_TRACE(t);
      EXPECT_TRUE(allHandledWithin(ops[t], 10s));
    }
    for (auto& v : ops) leakOnFailure(v);
    g->Stop();
  }
}

// An idle gatherer still beats its heartbeat; once stopped it waits for
// what is under way, then ends and lets go of its queues.
TEST(QueueGatherer, BeatsWhileIdleAndEndsAfterItsLastOperation) {
  FakeClock clock;
  Heartbeats beats(clock);
  auto g = QueueGatherer::Start("test-beat", 2, &beats);
  std::weak_ptr<QueueGatherer> weak = g;
  std::this_thread::sleep_for(20ms);  // parked on its first queue
  clock.Advance(Heartbeats::kDefaultPeriod + 1s);
  auto unstuck = [&] {
    for (int i = 0; i < 300; i++) {
      if (beats.Stuck().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(unstuck());
  std::vector<std::unique_ptr<AlarmOp>> ops;
  ops.push_back(std::make_unique<AlarmOp>());
  ops.back()->Start(*g->Queue(1), 300ms);
  g->Stop();
  g.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(weak.expired());  // its alarm is still to come
  EXPECT_TRUE(allHandledWithin(ops, 5s));
  for (int i = 0; i < 300 && !weak.expired(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
  leakOnFailure(ops);
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork::internal
