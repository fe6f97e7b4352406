#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_string.h"

namespace ferrowick {
namespace {

TEST(UTF8, SequenceLengthRefusesWhatIsNotACharacter) {
  struct Case {
    const char* bytes;
    size_t want;
  } cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // an emoji
      {"\x80", 0},              // a stray continuation byte
      {"\xC0\xAF", 0},          // overlong '/'
      {"\xE0\x80\xAF", 0},      // overlong again, three bytes
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // beyond U+10FFFF
      {"\xE2\x82", 0},          // cut short
      {"\xC3(", 0},             // no continuation
  };
  for (const auto& c : cases) EXPECT_EQ(UTF8SequenceLength(c.bytes, 0), c.want) << c.bytes;
}

TEST(UTF8, CutsNeverSplitACharacter) {
  const std::string euro3 = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";  // three of 3 bytes
  EXPECT_EQ(UTF8PrefixLength(euro3, 100), 9u);
  EXPECT_EQ(UTF8PrefixLength(euro3, 8), 6u);
  EXPECT_EQ(UTF8PrefixLength(euro3, 2), 0u);
  EXPECT_EQ(UTF8PrefixLength("\xFF\xFF\xFF", 2), 2u) << "a byte that starts no character is one";

  EXPECT_EQ(BoundedText("short", 10), "short");
  EXPECT_EQ(BoundedText(std::string(20, 'x'), 10), std::string(10, 'x') + "...");
  EXPECT_EQ(BoundedText("ab" + euro3, 4), "ab...");
}

TEST(JSONString, EscapesWhatEachFormNeeds) {
  struct Case {
    std::string in;
    const char* plain;
    const char* markup;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")", R"("\n\r\t\u0001")"},
      {"</script>&", R"("</script>&")", R"("\u003c/script\u003e\u0026")"},
      {"\x7F", "\"\x7F\"", R"("\u007f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")", R"("bad\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string plain, markup;
    AppendJSONString(plain, c.in);
    AppendJSONString(markup, c.in, JSONStringForm::MarkupSafe);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(markup, c.markup);
  }
}

}  // namespace
}  // namespace ferrowick
