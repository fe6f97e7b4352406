#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace ferrowick {
namespace {

TEST(WorkerPool, RunsEveryTaskOnFixedThreads) {
  std::atomic<int> n{0};
  {
    WorkerPool pool(3);
    EXPECT_EQ(pool.Threads(), 3u);
    for (int i = 0; i < 1000; i++) pool.Submit([&] { n++; });
  }  // the destructor drains the queue
  EXPECT_EQ(n.load(), 1000);
}

TEST(WorkerPool, TrySubmitRefusesBeyondLimit) {
  WorkerPool pool(1, 2);
  std::latch release(1);
  std::latch started(1);
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.count_down();
    release.wait();
  }));
  started.wait();
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_TRUE(pool.TrySubmit([] {}));
  EXPECT_FALSE(pool.TrySubmit([] {}));
  release.count_down();
}

TEST(WorkerPool, SubmitWaitHoldsProducerUntilThereIsRoom) {
  WorkerPool pool(1, 1);
  std::latch release(1);
  std::latch started(1);
  pool.Submit([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  pool.SubmitWait([] {});  // fills the queue
  std::atomic<bool> second{false};
  std::thread producer([&] {
    pool.SubmitWait([] {});
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.load());
  release.count_down();
  producer.join();
  EXPECT_TRUE(second.load());
}

}  // namespace
}  // namespace ferrowick
