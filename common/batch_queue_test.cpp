#include "common/batch_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace ferrowick {
namespace {

TEST(BatchQueue, ReservedRoomIsNeverRefused) {
  BatchQueue<int> q(3);
  ASSERT_TRUE(q.TryReserve(2));
  EXPECT_FALSE(q.TryReserve(2));  // only one place left
  EXPECT_TRUE(q.TryPut(9));
  EXPECT_FALSE(q.TryPut(10));
  std::vector<int> two{1, 2};
  q.PutReserved(two);
  EXPECT_TRUE(two.empty());
  std::vector<int> out;
  ASSERT_TRUE(q.TakeBatch(out, 2));
  // The 9 comes first although the room for 1 and 2 was reserved earlier: order follows the puts.
  EXPECT_EQ(out, (std::vector<int>{9, 1}));
  EXPECT_TRUE(q.TryReserve(2));  // taking frees the room
  q.Unreserve(2);
  ASSERT_TRUE(q.TakeBatch(out, 10));
  EXPECT_EQ(out, (std::vector<int>{9, 1, 2}));
  EXPECT_EQ(q.Used(), 0u);
}

TEST(BatchQueue, OneConsumerSeesOneProducersOrderAndCloseWakesIt) {
  BatchQueue<int> q(64);
  std::vector<int> got;
  std::thread consumer([&] {
    std::vector<int> batch;
    while (q.TakeBatch(batch, 16)) {
      got.insert(got.end(), batch.begin(), batch.end());
      batch.clear();
    }
  });
  for (int i = 0; i < 2000;) {
    // With room for only 64 values the queue can fill up, so a refused value is tried again.
    if (q.TryPut(i)) i++;
    else std::this_thread::yield();
  }
  while (q.Used() != 0) std::this_thread::yield();
  // Close drops queued values, hence the wait for Used to reach zero first.
  q.Close();
  consumer.join();
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; i++) ASSERT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_FALSE(q.TryPut(1) && q.Used() != 0);  // a put after Close is dropped
}

TEST(BatchQueue, TimedTakeReturnsEmptyHandedAndSealHandsOutTheRestFirst) {
  using namespace std::chrono_literals;
  BatchQueue<int> q(8);
  std::vector<int> out;
  ASSERT_TRUE(q.TakeBatchFor(out, 4, 0ns));  // nothing queued: back at once, not ended
  EXPECT_TRUE(out.empty());

  for (int i = 1; i <= 3; i++) ASSERT_TRUE(q.TryPut(i));
  q.Seal();
  ASSERT_TRUE(q.TakeBatchFor(out, 2, 0ns));
  EXPECT_EQ(out, (std::vector<int>{1, 2}));
  ASSERT_TRUE(q.TakeBatch(out, 4));
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(q.TakeBatch(out, 4));  // sealed and empty: the end, without a wait
  EXPECT_FALSE(q.TakeBatchFor(out, 4, 1h));
  EXPECT_EQ(q.Close(), 0u);

  // A consumer already waiting sees the end when the queue is sealed.
  BatchQueue<int> idle(4);
  std::thread consumer([&] {
    std::vector<int> batch;
    EXPECT_FALSE(idle.TakeBatch(batch, 4));
  });
  idle.Seal();
  consumer.join();
}

TEST(BatchQueue, CloseCountsWhatItDrops) {
  BatchQueue<int> q(8);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(q.TryPut(i));
  ASSERT_TRUE(q.TryReserve(2));  // reserved, not yet put: not a value to count
  EXPECT_EQ(q.Close(), 5u);
  EXPECT_EQ(q.Used(), 2u);
  EXPECT_EQ(q.Close(), 0u);
}

}  // namespace
}  // namespace ferrowick
