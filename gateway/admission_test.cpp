#include "gateway/admission.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace ferrowick::gateway {
namespace {

lorawan::EUI64 eui(uint32_t n) { return {{1, 0, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}}; }

IPKey ip(uint8_t last) {
  IPKey k;
  k.bytes[15] = last;
  return k;
}

// The figures: 1,000 gateways behind one address get in at once, a
// spray gets at most the burst and the refill, and forgotten identifiers
// cost the address anew.
TEST(Admission, BurstThenRefillPerAddress) {
  FakeClock clock;
  Gauge known;
  Admission a(clock, known);
  using V = Admission::Verdict;
  for (uint32_t n = 0; n < 1000; n++) ASSERT_EQ(a.Check(eui(n), ip(1)), V::Admitted) << n;
  uint64_t refused = 0;
  for (uint32_t n = 1000; n < 20000; n++) refused += a.Check(eui(n), ip(1)) == V::Refused;
  EXPECT_EQ(refused, 19000u);
  EXPECT_EQ(a.Check(eui(5), ip(1)), V::Known);
  EXPECT_EQ(a.Check(eui(20001), ip(2)), V::Admitted);  // another address has its own bucket

  clock.Advance(std::chrono::minutes(10));  // 1,000 tokens again, but no more
  uint64_t admitted = 0;
  for (uint32_t n = 30000; n < 32000; n++) admitted += a.Check(eui(n), ip(1)) == V::Admitted;
  EXPECT_EQ(admitted, 1000u);
  EXPECT_EQ(known.Value(), 2001);
  EXPECT_EQ(a.Known(), 2001u);

  // Identifiers idle beyond `idle` are forgotten by the sweep.
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(a.Check(eui(1), ip(1)), V::Known);
  clock.Advance(std::chrono::minutes(6));
  EXPECT_EQ(a.Sweep(), 2000u);
  EXPECT_EQ(known.Value(), 1);
}

TEST(Admission, WarnsOncePerIntervalWithTheCount) {
  FakeClock clock;
  Gauge known;
  Admission a(clock, known, {.burst = 1, .perMinute = 0.001});
  ASSERT_EQ(a.Check(eui(1), ip(1)), Admission::Verdict::Admitted);
  std::vector<uint64_t> warnings;
  for (uint32_t n = 2; n < 10; n++) {
    std::optional<uint64_t> warn;
    ASSERT_EQ(a.Check(eui(n), ip(1), &warn), Admission::Verdict::Refused);
    if (warn) warnings.push_back(*warn);
  }
  clock.Advance(std::chrono::minutes(1));
  std::optional<uint64_t> warn;
  (void)a.Check(eui(99), ip(1), &warn);
  ASSERT_TRUE(warn);
  EXPECT_EQ(warnings, std::vector<uint64_t>{1});
  EXPECT_EQ(*warn, 8u);  // the seven not warned about and this one
}

}  // namespace
}  // namespace ferrowick::gateway
