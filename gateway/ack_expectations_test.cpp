#include "gateway/ack_expectations.h"

#include <gtest/gtest.h>

namespace ferrowick::gateway {
namespace {

const lorawan::EUI64 a{{1}}, b{{2}};

// One TX_ACK expected per downlink, within bounds a silent gateway or a
// spray of gateways cannot grow.
TEST(AckExpectations, OnePerDownlinkWithinBounds) {
  AckExpectations acks(/*maxGateways=*/1, /*maxPending=*/2);
  EXPECT_FALSE(acks.Take(a)) << "nothing sent";
  for (int i = 0; i < 5; i++) acks.Expect(a);
  EXPECT_TRUE(acks.Take(a));
  EXPECT_TRUE(acks.Take(a));
  EXPECT_FALSE(acks.Take(a)) << "a gateway that never answers is remembered for a few only";
  acks.Expect(a);
  acks.Expect(b);
  EXPECT_FALSE(acks.Take(a)) << "made room for another gateway";
  EXPECT_TRUE(acks.Take(b));
  EXPECT_FALSE(acks.Take(b));
}

}  // namespace
}  // namespace ferrowick::gateway
