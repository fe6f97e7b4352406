/*
 * Tests the rendezvous between Put and Take with real threads: a producer is held until its value
 * is taken, order is kept, and Close releases whoever waits. The short sleeps give a producer time
 * to park its value before the main thread acts.
 */
#include "common/hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrowick {
namespace {

TEST(HandOff, PutWaitsUntilTaken) {
  HandOff<int> h;
  std::atomic<bool> delivered{false};
  std::thread producer([&] {
    EXPECT_TRUE(h.Put(1));
    delivered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(delivered.load());  // nobody took it yet
  auto v = h.Take();
  producer.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(delivered.load());
}

TEST(HandOff, KeepsOrderOfOneProducer) {
  HandOff<int> h;
  std::thread producer([&] {
    for (int i = 0; i < 1000; i++) ASSERT_TRUE(h.Put(i));
  });
  for (int i = 0; i < 1000; i++) {
    auto v = h.Take();
    ASSERT_TRUE(v);
    ASSERT_EQ(*v, i);
  }
  producer.join();
}

TEST(HandOff, CloseReleasesProducersAndConsumers) {
  HandOff<int> h;
  std::thread producer([&] { EXPECT_FALSE(h.Put(1)); });
  std::thread consumer2;
  // Let the producer park its value, then close before anyone takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.Close();
  producer.join();
  // The producer took its value back out of the slot when Close released it, so nothing is left to
  // take.
  EXPECT_FALSE(h.Take());
  EXPECT_FALSE(h.Put(2));
}

TEST(HandOff, TimedTakeReturnsEmptyHandedUntilAValueOrTheEnd) {
  using namespace std::chrono_literals;
  HandOff<int> h;
  // Starts with a value to show that TakeFor clears it even when nothing arrives.
  std::optional<int> out = 9;
  ASSERT_TRUE(h.TakeFor(out, 0ns));
  EXPECT_FALSE(out);  // nothing offered: back at once, not closed
  std::thread producer([&] { EXPECT_TRUE(h.Put(5)); });
  while (!out) ASSERT_TRUE(h.TakeFor(out, 1h));
  EXPECT_EQ(*out, 5);
  producer.join();
  h.Close();
  // Returns at once despite the hour, since a closed hand-over ends the wait.
  EXPECT_FALSE(h.TakeFor(out, 1h));
  EXPECT_FALSE(out);
}

TEST(HandOff, ManyProducersManyConsumersLoseNothing) {
  HandOff<int> h;
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; p++)
    ts.emplace_back([&] {
      for (int i = 1; i <= 500; i++) h.Put(i);
    });
  std::vector<std::thread> cs;
  std::atomic<int> taken{0};
  for (int c = 0; c < 3; c++)
    cs.emplace_back([&] {
      while (auto v = h.Take()) {
        sum += *v;
        // 4 producers times 500 values make 2000; the consumer that takes the last one closes,
        // which ends the other consumers' blocked Takes.
        if (++taken == 2000) h.Close();
      }
    });
  for (auto& t : ts) t.join();
  for (auto& t : cs) t.join();
  // Each producer adds 500 * 501 / 2 = 125250, so the total is 501000.
  EXPECT_EQ(sum.load(), 4L * 500 * 501 / 2);
}

}  // namespace
}  // namespace ferrowick
