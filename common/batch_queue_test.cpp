/*
 * Exercises the queue's room accounting on one thread, then its ordering and shutdown between a
 * producer and a consumer thread.
 */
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

}  // namespace
}  // namespace ferrowick
