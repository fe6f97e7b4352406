/*
 * Exercises SessionTable with a fake session and counted builds, so that each test can compare
 * what was built, kept and discarded. The first three tests drive FindOrCreate: through racing
 * threads, against a full or closed table, and with the last place taken in the middle of a build.
 * The last one follows the idle sweep, where ForEach gathers candidates by LooksIdle and TakeIdle
 * then asks CloseIfIdle about them. Ages come from a fake clock that the tests advance by hand, so
 * nothing sleeps.
 */
#include "backend/thethingsnetwork/session_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;

lorawan::EUI64 eui(uint8_t last) {
  lorawan::EUI64 m;
  m.bytes = {0, 0, 0, 0, 0, 0, 0, last};
  return m;
}

// A session reduced to what the table asks of it.
struct FakeSession {
  explicit FakeSession(MonoTime at) : lastActive(at.time_since_epoch().count()) {}
  // The comparison is strict: a session last active exactly at the cutoff is not idle.
  bool LooksIdle(MonoTime cutoff) const { return !busy && lastActive < cutoff.time_since_epoch().count(); }
  bool CloseIfIdle(MonoTime cutoff) {
    if (refuseClose || !LooksIdle(cutoff)) return false;
    closed = true;
    return true;
  }
  std::atomic<int64_t> lastActive;
  std::atomic<bool> busy{false};
  bool refuseClose = false;  // a use began between the look and the decision
  bool closed = false;
  std::atomic<bool> discarded{false};
};

// The callables returned by Build and Discard capture this object by pointer and share its
// counters, so it must outlive every call made with them.
struct Builds {
  FakeClock clock;
  std::atomic<int> built{0};
  std::atomic<int> discarded{0};
  auto Build() {
    return [this] {
      built++;
      return std::make_shared<FakeSession>(clock.Monotonic());
    };
  }
  auto Discard() {
    return [this](std::shared_ptr<FakeSession> s) {
      s->discarded = true;
      discarded++;
    };
  }
};

// Many threads meeting one new gateway at once all get the same session;
// every build but the kept one is discarded, none kept twice.
TEST(SessionTable, RacingFirstUsesShareOneSessionAndDiscardTheRest) {
  SessionTable<FakeSession> table(0);
  Builds b;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<FakeSession>> got(kThreads);
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      auto f = table.FindOrCreate(eui(1), b.Build(), b.Discard());
      // Each thread writes only its own element of a vector sized beforehand, and the reads come
      // after the joins, so no lock is needed.
      got[i] = f.session;
      if (f.created) created++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  // The number of builds depends on timing: if three threads build before the first insert, two
  // are discarded; a thread that finds the session at its first look builds none.
  EXPECT_EQ(b.discarded.load(), b.built.load() - 1);
  for (auto& s : got) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s, got[0]);
    EXPECT_FALSE(s->discarded);
  }
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find(eui(1)), got[0]);
}

TEST(SessionTable, CapAndCloseRefuseNewGatewaysOnly) {
  SessionTable<FakeSession> table(2);
  Builds b;
  ASSERT_TRUE(table.FindOrCreate(eui(1), b.Build(), b.Discard()).created);
  ASSERT_TRUE(table.FindOrCreate(eui(2), b.Build(), b.Discard()).created);
  auto full = table.FindOrCreate(eui(3), b.Build(), b.Discard());
  EXPECT_EQ(full.refusal, Refusal::MaxGateways);
  EXPECT_FALSE(full.session);
  EXPECT_EQ(b.built.load(), 2) << "a refused gateway costs no build";
  EXPECT_TRUE(table.FindOrCreate(eui(1), b.Build(), b.Discard()).session) << "known ones still found";

  EXPECT_EQ(table.Close().size(), 2u);
  auto closed = table.FindOrCreate(eui(4), b.Build(), b.Discard());
  // The table is now both full and closed; the closed check comes first, so Closed is reported
  // rather than MaxGateways.
  EXPECT_EQ(closed.refusal, Refusal::Closed);
  EXPECT_TRUE(table.Find(eui(2))) << "a closed table still finds what it holds";
}

// A build that finds the table full (or closed) once it is done is
// discarded: the cap is held against racing new gateways.
TEST(SessionTable, BuildOverTakenByTheCapIsDiscarded) {
  SessionTable<FakeSession> table(1);
  Builds b;
  // The nested call can take the lock because build runs with none held. The outer call first sees
  // 0 of 1 places used, the nested one inserts eui(2), and the outer recheck finds 1 >= 1 and
  // refuses.
  auto f = table.FindOrCreate(
      eui(1),
      [&] {
        // Another gateway takes the last place while this one builds.
        EXPECT_TRUE(table.FindOrCreate(eui(2), b.Build(), b.Discard()).created);
        return b.Build()();
      },
      b.Discard());
  EXPECT_EQ(f.refusal, Refusal::MaxGateways);
  EXPECT_EQ(b.discarded.load(), 1);
  EXPECT_EQ(table.Size(), 1u);
}

TEST(SessionTable, TakeIdleTakesOnlyWhatTheSessionAgreesToClose) {
  SessionTable<FakeSession> table(0);
  Builds b;
  auto quiet = table.FindOrCreate(eui(1), b.Build(), b.Discard()).session;
  auto busy = table.FindOrCreate(eui(2), b.Build(), b.Discard()).session;
  auto raced = table.FindOrCreate(eui(3), b.Build(), b.Discard()).session;
  // With the first three sessions made at time T, fresh is made at T+10min and the cutoff falls at
  // T+5min, so only fresh is recent enough by age alone.
  b.clock.Advance(10min);
  auto fresh = table.FindOrCreate(eui(4), b.Build(), b.Discard()).session;
  busy->busy = true;
  raced->refuseClose = true;
  MonoTime cutoff = b.clock.Monotonic() - 5min;
  std::vector<lorawan::EUI64> candidates;
  table.ForEach([&](const lorawan::EUI64& mac, FakeSession& s) {
    if (s.LooksIdle(cutoff)) candidates.push_back(mac);
  });
  EXPECT_EQ(candidates.size(), 2u);  // quiet and raced
  candidates.push_back(eui(9));      // gone meanwhile
  auto idle = table.TakeIdle(candidates, cutoff);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0], quiet);
  EXPECT_TRUE(quiet->closed);
  EXPECT_FALSE(table.Find(eui(1)));
  EXPECT_EQ(table.Size(), 3u);

  table.Close();
  EXPECT_TRUE(table.TakeIdle({eui(3)}, b.clock.Monotonic()).empty()) << "a closed table keeps its sessions";
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
