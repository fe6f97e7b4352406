#include "backend/thethingsnetwork/queue_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ferrowick::thethingsnetwork {
namespace {

// A budget too small for credits is counted to the byte.
TEST(QueueBudget, SmallBudgetIsExact) {
  QueueBudget b(1000);
  EXPECT_TRUE(b.Take(600));
  EXPECT_FALSE(b.Take(401));
  EXPECT_TRUE(b.Take(400));
  EXPECT_FALSE(b.Take(1));
  b.Give(600);
  EXPECT_TRUE(b.Take(600));
  EXPECT_FALSE(b.Take(1));
}

// What one thread gives back, another may take: credits held by the giver
// must not keep the taker out for long.
TEST(QueueBudget, WhatIsGivenBackOnOneThreadCanBeTakenOnAnother) {
  constexpr int64_t limit = 64 << 20;
  QueueBudget b(limit);
  constexpr int64_t msg = 200;
  int64_t taken = 0;
  while (b.Take(msg)) taken += msg;
  EXPECT_GE(taken, limit - limit / 32);
  EXPECT_LE(taken, limit);
  std::thread([&] {
    for (int64_t given = 0; given < taken; given += msg) b.Give(msg);
  }).join();
  int64_t again = 0;
  while (b.Take(msg)) again += msg;
  EXPECT_GE(again, limit - limit / 32);
  EXPECT_LE(again, limit);
}

// Pumps take while completion threads give back, more threads than
// stripes: the bytes in use never pass the limit, and once everything is
// given back nearly all of it can be taken again.
TEST(QueueBudget, ConcurrentTakesNeverPassTheLimit) {
  constexpr int64_t limit = 1 << 20;
  constexpr int64_t msg = 100;
  QueueBudget b(limit);
  std::atomic<int64_t> inUse{0};
  std::atomic<int64_t> most{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2 * kThreadStripes + 1; t++) {
    threads.emplace_back([&] {
      std::vector<int64_t> held;
      for (int i = 0; i < 20000; i++) {
        if (i % 3 != 2 && b.Take(msg)) {
          int64_t now = inUse.fetch_add(msg) + msg;
          int64_t m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          held.push_back(msg);
        } else if (!held.empty()) {
          inUse.fetch_sub(held.back());
          b.Give(held.back());
          held.pop_back();
        }
      }
      for (int64_t h : held) {
        inUse.fetch_sub(h);
        b.Give(h);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), limit);
  EXPECT_GT(most.load(), limit / 2);  // the limit was reached for, not avoided
  EXPECT_TRUE(b.Take(limit - limit / 32));
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
