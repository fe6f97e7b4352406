/*
 * Checks the hex conversion both ways and the exact text of each decoding error.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace ferrowick {
namespace {

TEST(Hex, RoundTripsAndAcceptsBothCases) {
  std::vector<uint8_t> b{0xAA, 0x0b, 0x10};
  EXPECT_EQ(HexEncode(b), "aa0b10");
  auto d = HexDecode("AA0B10");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, b);
}

// The cases put the bad character first in a pair ("zz"), second ("0g12") and alone after the last
// full pair ("12z"), as HexDecode checks each place separately.
TEST(Hex, Errors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"abc", "odd number of hex digits"},
      {"zz", "not a hex digit: 'z'"},
      {"0g12", "not a hex digit: 'g'"},
      {"0\n", "not a hex digit: byte 0x0A"},
      {"12z", "not a hex digit: 'z'"},  // the fault read first, before the odd length
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = HexDecode(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace ferrowick
