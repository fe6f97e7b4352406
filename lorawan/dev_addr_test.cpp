#include "lorawan/dev_addr.h"

#include <gtest/gtest.h>

#include "lorawan/aes128_key.h"
#include "tests/support/lorawan_util.h"

namespace ferrowick::lorawan {
namespace {

using testing::Hex;

// Four different bytes, so that a missing or doubled reversal shows in the comparisons below.
const DevAddr sample{{0x26, 0x01, 0x1B, 0xC4}};

TEST(DevAddr, WireFormIsReversedTextFormIsNot) {
  EXPECT_EQ(sample.MarshalBinary(), Hex("c41b0126"));
  EXPECT_EQ(sample.String(), "26011bc4");
  EXPECT_EQ(sample.MarshalText(), "26011bc4");
  EXPECT_EQ(sample.NwkID(), 19);

  DevAddr fromWire;
  ASSERT_FALSE(fromWire.UnmarshalBinary(Hex("c41b0126")));
  EXPECT_EQ(fromWire, sample);
  DevAddr fromText;
  ASSERT_FALSE(fromText.UnmarshalText("26011BC4"));
  EXPECT_EQ(fromText, sample);
  EXPECT_EQ(fromText.String(), "26011bc4");
}

TEST(DevAddr, NwkIDIsTheUpperSevenBits) {
  EXPECT_EQ((DevAddr{{0xFF, 0, 0, 0}}.NwkID()), 127);
  // The lowest bit of the first byte is not part of the identifier: 0x01 >> 1 is 0, whatever the
  // other bytes hold.
  EXPECT_EQ((DevAddr{{0x01, 0xFF, 0xFF, 0xFF}}.NwkID()), 0);
}

TEST(DevAddr, FailedDecodersKeepTheValue) {
  struct Case {
    const char* name;
    Error (*decode)(DevAddr&);
    const char* err;
  } cases[] = {
      {"binary 3", [](DevAddr& a) { return a.UnmarshalBinary(Hex("010203")); },
       "lorawan: 4 bytes of data are expected"},
      {"binary 5", [](DevAddr& a) { return a.UnmarshalBinary(Hex("0102030405")); },
       "lorawan: 4 bytes of data are expected"},
      {"text 10 digits", [](DevAddr& a) { return a.UnmarshalText("0102030405"); },
       "lorawan: exactly 4 bytes are expected"},
      {"text empty", [](DevAddr& a) { return a.UnmarshalText(""); },
       "lorawan: exactly 4 bytes are expected"},
      {"text 7 digits", [](DevAddr& a) { return a.UnmarshalText("0102030"); },
       "odd number of hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevAddr a = sample;
    EXPECT_EQ(c.decode(a).Text(), c.err);
    EXPECT_EQ(a, sample);
  }
}

TEST(AES128Key, TextForm) {
  AES128Key key;
  ASSERT_FALSE(key.UnmarshalText("2B7E151628AED2A6ABF7158809CF4F3C"));
  EXPECT_EQ(key.MarshalText(), "2b7e151628aed2a6abf7158809cf4f3c");
  EXPECT_EQ(key.bytes[0], 0x2B);  // array order, as written
  EXPECT_EQ(key.bytes[15], 0x3C);

  const AES128Key before = key;
  EXPECT_EQ(key.UnmarshalText("2b7e151628aed2a6abf7158809cf4f").Text(),
            "lorawan: exactly 16 bytes are expected");
  EXPECT_EQ(key.UnmarshalText("zz7e151628aed2a6abf7158809cf4f3c").Text(),
            "not a hex digit: 'z'");
  EXPECT_EQ(key, before);
}

}  // namespace
}  // namespace ferrowick::lorawan
