#include "backend/thethingsnetwork/backoff.h"

#include <gtest/gtest.h>

namespace ferrowick::thethingsnetwork {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

TEST(Backoff, Sequence) {
  struct Case {
    unsigned attempt;
    double jitter;
    int64_t wantMs;
  } cases[] = {
      {0, 0, 1000},    {0, 1, 1000},  // attempt 0: exactly 1 s, never jittered
      {1, 0, 1600},    {2, 0, 2560},   {3, 0, 4096},
      {10, 0, 109951},                 // 1.6^10 s, just under the cap
      {11, 0, 120000}, {40, 0, 120000}, // capped
      {1, 1, 1920},    {1, -1, 1280},   // +-20 %
      {11, 1, 144000}, {11, -1, 96000}, // jitter applies to the capped value
      {1, 7, 1920},                     // out-of-range jitter is clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " jitter " << c.jitter);
    EXPECT_EQ(duration_cast<milliseconds>(BackoffDelay(c.attempt, c.jitter)).count(), c.wantMs);
  }
}

TEST(Backoff, RandomJitterStaysInBand) {
  auto jitter = RandomJitter();
  bool below = false, above = false;
  for (int i = 0; i < 1000; i++) {
    double j = jitter();
    ASSERT_GE(j, -1.0);
    ASSERT_LE(j, 1.0);
    below |= j < -0.5;
    above |= j > 0.5;
  }
  EXPECT_TRUE(below && above);
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
