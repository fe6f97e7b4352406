#include "lorawan/eui64.h"

#include <gtest/gtest.h>

namespace ferrowick::lorawan {
namespace {

const EUI64 sample{{1, 2, 3, 4, 5, 6, 7, 8}};

TEST(EUI64, TextAndBinaryForms) {
  EXPECT_EQ(sample.String(), "0102030405060708");
  EXPECT_EQ(sample.MarshalText(), "0102030405060708");
  EXPECT_EQ(sample.MarshalBinary(), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EUI64 e;
  std::vector<uint8_t> wire{8, 7, 6, 5, 4, 3, 2, 1};
  ASSERT_FALSE(e.UnmarshalBinary(wire));
  EXPECT_EQ(e, sample);
}

TEST(EUI64, UnmarshalText) {
  struct Case {
    const char* in;
    const char* err;  // nullptr: success
  } cases[] = {
      {"AABBCCDDEEFF0011", nullptr},
      {"aabbccddeeff00", "lorawan: exactly 8 bytes are expected"},
      {"aabbccddeeff001", "odd number of hex digits"},
      {"aabbccddeeff00zz", "not a hex digit: 'z'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EUI64 e = sample;
    Error err = e.UnmarshalText(c.in);
    if (c.err == nullptr) {
      ASSERT_FALSE(err);
      EXPECT_EQ(e.String(), "aabbccddeeff0011");
    } else {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(e, sample);  // unchanged on failure
    }
  }
}

TEST(EUI64, UnmarshalBinaryNeedsEightBytes) {
  EUI64 e = sample;
  // One byte short; the zeros would differ from the sample if they were copied.
  std::vector<uint8_t> seven(7);
  EXPECT_EQ(e.UnmarshalBinary(seven).Text(), "lorawan: 8 bytes of data are expected");
  EXPECT_EQ(e, sample);
}

}  // namespace
}  // namespace ferrowick::lorawan
