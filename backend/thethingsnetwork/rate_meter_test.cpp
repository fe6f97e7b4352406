#include "backend/thethingsnetwork/rate_meter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ferrowick::thethingsnetwork {
namespace {

TEST(RateMeter, ZeroBeforeFirstTick) {
  RateMeter m;
  m.Update(1000);
  EXPECT_EQ(m.Rate(), 0);
}

TEST(RateMeter, FirstTickUnsmoothedThenMovingAverage) {
  RateMeter m;
  m.Update(60);
  m.Tick();
  EXPECT_DOUBLE_EQ(m.Rate(), 12.0);  // 60 frames / 5 s, no smoothing
  m.Tick();                           // an empty interval pulls it down by alpha
  EXPECT_DOUBLE_EQ(m.Rate(), 12.0 - RateMeter::kAlpha * 12.0);
  m.Update(10);
  m.Tick();
  double prev = 12.0 - RateMeter::kAlpha * 12.0;
  EXPECT_DOUBLE_EQ(m.Rate(), prev + RateMeter::kAlpha * (2.0 - prev));
  EXPECT_NEAR(RateMeter::kAlpha, 0.0799556, 1e-7);
}

TEST(RateMeter, ExactLimitComparesEqual) {
  RateMeter m;
  m.Update(50);
  m.Tick();
  EXPECT_EQ(m.Rate(), 10.0);  // not 10.000000000000002: the limit check is ">"
}

TEST(RateMeter, TickDuringUpdatesLosesNothing) {
  constexpr int kThreads = 4, kEach = 25000;
  RateMeter m;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; i++) m.Update(1);
    });
  }
  m.Tick();  // races with the updates: takes some count c1
  double r1 = m.Rate();
  for (auto& t : ts) t.join();
  m.Tick();  // must take exactly the rest
  double rest = (kThreads * kEach) / RateMeter::kTickSeconds - r1;
  EXPECT_NEAR(m.Rate(), r1 + RateMeter::kAlpha * (rest - r1), 1e-9);
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
