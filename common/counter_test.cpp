#include "common/counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ferrowick {
namespace {

enum class Reason { A, B, Count };

TEST(Counter, ConcurrentAddsAreAllCounted) {
  Counter c;
  CounterVec<Reason> v;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++) {
        c.Add();
        v[Reason::B].Add(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000u);
  EXPECT_EQ(v[Reason::A].Value(), 0u);
  EXPECT_EQ(v[Reason::B].Value(), 80000u);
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
