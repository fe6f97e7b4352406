#include "common/counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ferrowick {
namespace {

enum class Reason { A, B, Count };

// More threads than stripes, so that some share one; a reader adding up
// the stripes meanwhile must never see the count go back.
TEST(Counter, ConcurrentAddsAreAllCountedAndNeverGoBack) {
  Counter c;
  CounterVec<Reason> v;
  constexpr int kThreads = 2 * Counter::kStripes + 1;
  std::atomic<bool> done{false};
  uint64_t wentBack = 0;
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      uint64_t now = c.Value();
      if (now < last) wentBack++;
      last = now;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        c.Add();
        v[Reason::B].Add(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(c.Value(), kThreads * 10000u);
  EXPECT_EQ(v[Reason::A].Value(), 0u);
  EXPECT_EQ(v[Reason::B].Value(), kThreads * 20000u);
  EXPECT_EQ(wentBack, 0u);
}

TEST(Gauge, GoesUpAndDown) {
  Gauge g;
  g.Add(5);
  g.Sub(7);
  EXPECT_EQ(g.Value(), -2);
  g.Set(3);
  EXPECT_EQ(g.Value(), 3);
}

}  // namespace
}  // namespace ferrowick
