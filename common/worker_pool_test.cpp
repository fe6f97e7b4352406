#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace ferrowick
