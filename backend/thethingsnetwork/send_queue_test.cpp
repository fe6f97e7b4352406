#include "backend/thethingsnetwork/send_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;
using Q = SendQueue<std::string>;

const MonoTime t0 = MonoTime(std::chrono::hours(100));

SendQueueLimits limits(size_t messages = 100, std::shared_ptr<QueueBudget> budget = nullptr) {
  return {messages, 30s, 22s, std::move(budget)};
}

// Takes everything queued at `now`: the bytes and whether each was a repeat.
std::vector<std::pair<std::string, bool>> drain(Q& q, MonoTime now, SendQueueTally& t) {
  std::vector<std::pair<std::string, bool>> out;
  while (auto m = q.Next(now, t)) {
    out.emplace_back(m->bytes, m->repeat);
    q.Forget(*m);
  }
  return out;
}

// What a failed call had written and not confirmed goes out again first, in
// the order it was first written, then the message whose write failed,
// then what was queued behind it.
TEST(SendQueue, FailedCallWritesItsUnconfirmedAgainInOrder) {
  Q q(limits());
  for (const char* s : {"a", "b", "c", "d", "e"}) (void)q.Push(s, 10, t0, 1);
  SendQueueTally t;
  for (int i = 0; i < 3; i++) q.Written(*q.Next(t0, t), t0 + 1s, 1);
  auto inFlight = q.Next(t0, t);
  ASSERT_EQ(inFlight->bytes, "d");
  q.Failed(std::move(inFlight));
  auto again = drain(q, t0 + 2s, t);
  std::vector<std::pair<std::string, bool>> want{
      {"a", true}, {"b", true}, {"c", true}, {"d", false}, {"e", false}};
  EXPECT_EQ(again, want);
  EXPECT_EQ(q.Repeated(), 3u);
  EXPECT_EQ(t.dropped + t.unconfirmed + t.confirmed, 0u);
}

// A written message is confirmed once its connection has been up for
// confirmAfter since the write, and only on that connection; a clean end
// confirms everything at once.
TEST(SendQueue, ConfirmsOnlyOnTheConnectionItWasWrittenOn) {
  struct Case {
    const char* name;
    Duration after;
    uint64_t epochNow;
    size_t confirmed;
  } cases[] = {
      {"too early", 21s, 1, 0},
      {"due", 22s, 1, 2},
      {"connection lost since", 60s, 2, 0},
      {"a later connection", 60s, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Q q(limits());
    SendQueueTally t;
    (void)q.Push("a", 10, t0, 1);
    (void)q.Push("b", 10, t0, 1);
    q.Written(*q.Next(t0, t), t0, 1);
    q.Written(*q.Next(t0, t), t0, 1);
    EXPECT_EQ(q.Confirm(t0 + c.after, c.epochNow).confirmed, c.confirmed);
    EXPECT_EQ(q.InWindow(), 2 - c.confirmed);
    EXPECT_EQ(q.ConfirmAll().confirmed, 2 - c.confirmed);
    EXPECT_EQ(q.InWindow(), 0u);
  }
}

// Messages age from when they were handed in, written or not, and young
// ones stay.
TEST(SendQueue, AgesFromHandingInWrittenOrNot) {
  Q q(limits());
  SendQueueTally t;
  (void)q.Push("old", 10, t0, 1);
  q.Written(*q.Next(t0, t), t0, 1);
  (void)q.Push("queued", 10, t0 + 1s, 1);
  (void)q.Push("young", 10, t0 + 20s, 1);
  q.Failed(std::nullopt);
  auto left = drain(q, t0 + 30s + 2s, t);
  EXPECT_EQ(left, (std::vector<std::pair<std::string, bool>>{{"young", false}}));
  EXPECT_EQ(t.unconfirmed + t.dropped, 2u);
  EXPECT_EQ(t.dropped, 1u);
}

// What a message let go of unconfirmed is counted as follows from what its
// writes did, not from how often its calls failed: once a write of it has
// completed a copy may have arrived (unconfirmed, however many calls failed
// after); with no write completed none can have (dropped). Let go of to
// make room, a message on the live connection is confirmed.
TEST(SendQueue, WhatIsLetGoOfIsCountedByWhatItsWritesDid) {
  enum Step { Write, WriteOnNext, FailWrite, FailCall };
  enum End { AgeOut, MakeRoom };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    End end;
    SendQueueTally want;
  } cases[] = {
      {"never taken", {}, AgeOut, {.dropped = 1}},
      {"taken, its write failed", {FailWrite}, AgeOut, {.dropped = 1}},
      {"taken twice, both writes failed", {FailWrite, FailWrite}, AgeOut, {.dropped = 1}},
      {"written, its call failed", {Write, FailCall}, AgeOut, {.unconfirmed = 1}},
      {"written, failed, written again, failed again", {Write, FailCall, WriteOnNext, FailCall}, AgeOut,
       {.unconfirmed = 1}},
      {"written, failed, its next write failed", {Write, FailCall, FailWrite}, AgeOut, {.unconfirmed = 1}},
      {"written, connection gone since", {Write}, MakeRoom, {.unconfirmed = 1}},
      {"written again on the live connection", {Write, FailCall, WriteOnNext}, MakeRoom, {.confirmed = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Q q(limits(1));
    SendQueueTally t;
    (void)q.Push("m", 10, clock.Monotonic(), 1);
    for (Step step : c.steps) {
      clock.Advance(2s);
      if (step == FailCall) {
        q.Failed(std::nullopt);
        continue;
      }
      auto m = q.Next(clock.Monotonic(), t);
      ASSERT_TRUE(m.has_value());
      if (step == FailWrite) q.Failed(std::move(m));
      else q.Written(std::move(*m), clock.Monotonic(), step == Write ? 1 : 3);
    }
    if (c.end == AgeOut) {
      clock.Advance(31s);  // beyond the age of 30 s, since the handing in at the latest
      EXPECT_FALSE(q.Next(clock.Monotonic(), t).has_value());
    } else {
      t += q.Push("next", 10, clock.Monotonic(), 3);
    }
    EXPECT_EQ(t.dropped, c.want.dropped);
    EXPECT_EQ(t.unconfirmed, c.want.unconfirmed);
    EXPECT_EQ(t.confirmed, c.want.confirmed);
  }
}

// At the count limit the window gives way first (confirmed if its
// connection is the live one, else lost), then the oldest queued.
TEST(SendQueue, RoomIsMadeFromTheWindowFirst) {
  Q q(limits(3));
  SendQueueTally t;
  (void)q.Push("w1", 10, t0, 1);
  (void)q.Push("w2", 10, t0, 1);
  q.Written(*q.Next(t0, t), t0, 1);
  q.Written(*q.Next(t0, t), t0, 1);
  (void)q.Push("q1", 10, t0, 1);
  EXPECT_EQ(q.Push("q2", 10, t0, 1).confirmed, 1u);  // w1, on the live connection
  EXPECT_EQ(q.Push("q3", 10, t0, 3).unconfirmed, 1u);  // w2, its connection gone
  EXPECT_EQ(q.Push("q4", 10, t0, 3).dropped, 1u);    // q1
  EXPECT_EQ(drain(q, t0, t).front().first, "q2");
}

// Every held message takes its share of the budget, given back when it
// goes; a message that does not fit even alone is dropped.
TEST(SendQueue, HoldsItsShareOfTheBudget) {
  auto budget = std::make_shared<QueueBudget>(100);
  {
    Q q(limits(100, budget));
    SendQueueTally t;
    EXPECT_EQ(q.Push("a", 40, t0, 1).dropped, 0u);
    q.Written(*q.Next(t0, t), t0, 1);
    EXPECT_EQ(q.Push("b", 40, t0, 1).dropped, 0u);
    EXPECT_FALSE(budget->Take(40));
    // "a" in the window gives way to "c".
    EXPECT_EQ(q.Push("c", 40, t0, 1).confirmed, 1u);
    EXPECT_EQ(q.Push("huge", 200, t0, 1).dropped, 3u);  // b, c, then itself
    EXPECT_TRUE(budget->Take(100));
    budget->Give(100);
    (void)q.Push("d", 50, t0, 1);
    auto m = q.Next(t0, t);
    q.Failed(std::move(m));  // still held
    EXPECT_FALSE(budget->Take(60));
  }
  // Destroyed with a message queued: its share comes back.
  EXPECT_TRUE(budget->Take(100));
}

// Discard at close: what is queued is thrown away and counted (unconfirmed
// for a repeat), the window as when making room.
TEST(SendQueue, DiscardCountsWhatIsLeft) {
  Q q(limits());
  SendQueueTally t;
  for (const char* s : {"a", "b", "c"}) (void)q.Push(s, 10, t0, 1);
  q.Written(*q.Next(t0, t), t0, 1);
  q.Written(*q.Next(t0, t), t0, 1);
  q.Failed(std::nullopt);          // a, b queued again as repeats
  q.Written(*q.Next(t0, t), t0, 3);  // a again, on connection 3
  auto d = q.Discard(3);
  EXPECT_EQ(d.confirmed, 1u);
  EXPECT_EQ(d.unconfirmed, 1u);
  EXPECT_EQ(d.dropped, 1u);
  EXPECT_TRUE(q.Empty());
}

// The operator's view reads when the oldest queued message was handed in
// (first in line again after a failure) and the writes and confirmations
// since the queue was made: a message written again counts again, and one
// let go of counts as confirmed only when its connection is the live one.
TEST(SendQueue, KnowsItsOldestAndCountsWritesAndConfirmations) {
  Q q(limits(3));
  SendQueueTally t;
  EXPECT_EQ(q.OldestQueued(), std::nullopt);
  for (int i = 0; i < 3; i++) (void)q.Push(std::string(1, char('a' + i)), 10, t0 + i * 1s, 1);
  for (int i = 0; i < 2; i++) q.Written(*q.Next(t0 + 3s, t), t0 + 3s, 1);
  EXPECT_EQ(q.OldestQueued(), t0 + 2s);
  q.Failed(std::nullopt);
  EXPECT_EQ(q.OldestQueued(), t0);
  for (int i = 0; i < 2; i++) q.Written(*q.Next(t0 + 4s, t), t0 + 4s, 3);
  EXPECT_EQ(q.WriteCount(), 4u);
  EXPECT_EQ(q.ConfirmCount(), 0u);
  EXPECT_EQ(q.Confirm(t0 + 26s, 3).confirmed, 2u);
  q.Written(*q.Next(t0 + 27s, t), t0 + 27s, 3);  // c
  EXPECT_EQ(q.OldestQueued(), std::nullopt);
  (void)q.Push("d", 10, t0 + 28s, 5);
  (void)q.Push("e", 10, t0 + 28s, 5);
  EXPECT_EQ(q.Push("f", 10, t0 + 28s, 5).unconfirmed, 1u);  // c, its connection gone
  q.Written(*q.Next(t0 + 28s, t), t0 + 28s, 5);       // d
  EXPECT_EQ(q.Push("g", 10, t0 + 28s, 5).confirmed, 1u);  // d, to make room
  q.Written(*q.Next(t0 + 28s, t), t0 + 28s, 5);       // e
  EXPECT_EQ(q.ConfirmAll().confirmed, 1u);
  EXPECT_EQ(q.WriteCount(), 7u);
  EXPECT_EQ(q.ConfirmCount(), 4u);
  EXPECT_EQ(q.OldestQueued(), t0 + 28s);
}

// The owner's periodic look at a call: a start, write or retirement under
// way beyond the queue's age is a stall; an idle call whose connection has
// gone is retired when it holds something to write again or a new
// connection is up. A call that started before the connection's watcher
// had counted the connection up (an even epoch) is on the one counted next.
TEST(SendQueue, CheckCallTellsStallsFromConnectionsGone) {
  struct Case {
    const char* name;
    CallPhase phase;
    bool retiring;
    Duration busyFor;
    uint64_t callEpoch;
    bool up, unconfirmed;
    CallVerdict want;
  } cases[] = {
      {"write under way within the age", CallPhase::Writing, false, 30s, 3, true, true, CallVerdict::Fine},
      {"write under way beyond the age", CallPhase::Writing, false, 31s, 3, true, true, CallVerdict::Stalled},
      {"start under way beyond the age", CallPhase::Starting, false, 31s, 3, true, false, CallVerdict::Stalled},
      {"half-close under way beyond the age", CallPhase::HalfClosing, true, 31s, 1, false, false,
       CallVerdict::Stalled},
      {"retired, no answer within the age", CallPhase::Finishing, true, 30s, 1, false, true, CallVerdict::Fine},
      {"retired, no answer beyond the age", CallPhase::Finishing, true, 31s, 1, false, true, CallVerdict::Stalled},
      {"failed, its answer asked for", CallPhase::Finishing, false, 300s, 1, false, true, CallVerdict::Fine},
      {"idle for long on its connection", CallPhase::Idle, false, 300s, 3, true, true, CallVerdict::Fine},
      {"idle, connection gone, window held", CallPhase::Idle, false, 1s, 1, false, true, CallVerdict::Retire},
      {"idle, connection gone, nothing held", CallPhase::Idle, false, 1s, 1, false, false, CallVerdict::Fine},
      {"idle, connection gone, a new one up", CallPhase::Idle, false, 1s, 1, true, false, CallVerdict::Retire},
      {"idle, started as its connection was counted up", CallPhase::Idle, false, 1s, 2, true, true,
       CallVerdict::Fine},
      {"idle, started before a loss counted since", CallPhase::Idle, false, 1s, 0, false, true,
       CallVerdict::Retire},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckCall(c.phase, c.retiring, t0, c.callEpoch, t0 + c.busyFor, 3, c.up, 30s, c.unconfirmed),
              c.want);
  }
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
