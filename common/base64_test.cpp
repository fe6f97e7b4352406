/*
 * Checks the encoder on each input length modulo three and the decoder on a table of accepted and
 * rejected texts, including misplaced or missing padding.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace ferrowick {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(bytes("")), "");
  EXPECT_EQ(Base64Encode(bytes("f")), "Zg==");
  EXPECT_EQ(Base64Encode(bytes("fo")), "Zm8=");
  EXPECT_EQ(Base64Encode(bytes("foo")), "Zm9v");
  // Bytes above 127 must not be sign-extended, and the result reaches the last alphabet character.
  EXPECT_EQ(Base64Encode(bytes("\xff\xfe\xfd")), "//79");
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\r\nYmFy", true, "foobar"},  // line breaks are skipped
      {"Zg", false, ""},                 // padding is required
      {"Zm8", false, ""},
      {"Zg=", false, ""},
      {"Z===", false, ""},
      {"Zg==Zg==", false, ""},  // nothing after padding
      {"Zm9v!", false, ""},
      {"Zm 9v", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Base64Decode(c.in);
    // Asserted, not expected, because the branches below read the value or the error that this
    // promises.
    ASSERT_EQ(d.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(d->begin(), d->end()), c.out);
    } else {
      // Only the prefix is compared, so the reported offsets are not pinned here.
      EXPECT_TRUE(d.error().Text().starts_with("illegal base64 data at input byte "));
    }
  }
}

}  // namespace
}  // namespace ferrowick
