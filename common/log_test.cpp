/*
 * Checks the structured logger's line format, quoting, threshold and fatal exit, and the plain
 * logger's line. Tests on the fixture log through the public calls into a capturing sink, which
 * gets each line as it comes, so nothing has to be flushed before it is inspected. Sink and
 * threshold are process-wide, so a test that changes them puts them back for the next one. The
 * fatal cases run in a child process and are judged by its exit status and standard error.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "common/plain_log.h"

namespace ferrowick::log {
namespace {

class CaptureSink : public Sink {
 public:
  // Several threads may log at once, hence the lock. The line is copied because the view points
  // into a per-thread buffer that the next message overwrites.
  void Write(std::string_view line) override {
    std::lock_guard l(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Strips the time field, which the format test checks on its own.
std::string withoutTime(const std::string& line) {
  // The quoted time holds no blank, so the first blank ends that field.
  auto sp = line.find(' ');
  return line.substr(sp + 1);
}

// Having String() makes F render it bare; the same text passed as a string would be quoted for its
// ':'.
struct Addr {
  std::string String() const { return "127.0.0.1:1700"; }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink(&sink);
    SetThreshold(5);
  }
  void TearDown() override {
    // The sink is a member of the fixture, so the logger must let go of it before the fixture is
    // destroyed.
    SetSink(nullptr);
    SetThreshold(4);
  }
  CaptureSink sink;
};

TEST_F(LogTest, LineHasTimeLevelMessageThenSortedFields) {
  Addr addr;
  Info("gateway: rxpk packet received", F("mac", std::string("0102030405060708")), F("addr", addr),
       F("data", "QUJD+w=="));
  ASSERT_EQ(sink.lines.size(), 1u);
  const std::string& line = sink.lines[0];
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info .*\n)re")))
      << line;
  EXPECT_EQ(withoutTime(line),
            "level=info msg=\"gateway: rxpk packet received\" addr=127.0.0.1:1700 "
            "data=\"QUJD+w==\" mac=0102030405060708 \n");
}

TEST_F(LogTest, EmptyMessageIsLeftOut) {
  Warning("", F("b", 1), F("a", -2));
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(withoutTime(sink.lines[0]), "level=warning a=-2 b=1 \n");
}

// An invalid sequence is escaped one byte at a time: after \xed fails, \xa0 and \x80 are each
// tried alone and fail too, giving three escapes.
TEST(LogText, QuotingRule) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc-DEF.123", "abc-DEF.123"},       // bare
      {"", ""},                             // empty text is nothing
      {"a b", "\"a b\""},                   // blank needs quotes
      {"a:b", "\"a:b\""},                   // so does any other punctuation
      {"say \"hi\"", "\"say \\\"hi\\\"\""},  // quote escaped
      {"back\\slash", "\"back\\\\slash\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // valid UTF-8 kept
      {"bad\xff", "\"bad\\xff\""},         // invalid UTF-8 escaped by byte
      {"\xc3", "\"\\xc3\""},               // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendText(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(LogThreshold, KeepsLowEightBits) {
  struct Case {
    int64_t option;
    // 300 is 256 + 44, so 44 remains; -1 has all bits set, so 255 remains.
    uint8_t threshold;
  } cases[] = {{0, 0}, {4, 4}, {5, 5}, {255, 255}, {256, 0}, {260, 4}, {300, 44}, {-1, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    SetThreshold(c.option);
    EXPECT_EQ(Threshold(), c.threshold);
  }
  SetThreshold(4);
}

TEST_F(LogTest, MessagesAboveThresholdAreNotWritten) {
  // Error is 2 and just passes; Info (4) and Warning (3) do not.
  SetThreshold(2);
  Info("hidden");
  Warning("hidden");
  Error("shown");
  SetThreshold(0);
  Error("hidden");
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(withoutTime(sink.lines[0]), "level=error msg=shown \n");
}

TEST_F(LogTest, NonTextValuesAreBareAndLazyTextIsQuoted) {
  std::vector<uint8_t> data{0xfb, 0xff};
  // A named object, since the field keeps only its address until the line is rendered. Bytes fb ff
  // split into the six-bit values 62, 63 and 60, hence "+/8=".
  Base64 b64{data};
  Info("m", F("data_base64", b64), F("ok", true), F("n", uint64_t{18446744073709551615u}),
       F("error", ferrowick::Error::New("x y")));
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(withoutTime(sink.lines[0]),
            "level=info msg=m data_base64=\"+/8=\" error=\"x y\" n=18446744073709551615 ok=true \n");
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) Info("line", F("thread", t), F("i", i));
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(sink.lines.size(), 800u);
  // Keys are sorted, so i comes before thread.
  std::regex one(R"(time="[^"]+" level=info msg=line i=\d+ thread=\d \n)");
  for (const auto& l : sink.lines) ASSERT_TRUE(std::regex_match(l, one)) << l;
}

// Threshold 0 hides even a fatal line (level 1), yet the exit status stays 1.
TEST(LogFatal, EndsProcessWithStatusOneEvenWhenSilent) {
  EXPECT_EXIT(
      {
        SetThreshold(0);
        Fatal("could not setup gateway backend: x");
      },
      ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(Fatal("Could not load Root CA file", F("error", "no such file")),
              ::testing::ExitedWithCode(1), "level=fatal msg=\"Could not load Root CA file\" error=\"no such file\"");
}

TEST(PlainLog, PrefixesDateAndTime) {
  // Only the shape is matched, as the date of second 0 depends on the local time zone.
  std::string p = ferrowick::PlainLogPrefix(0);
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << p;
  CaptureSink sink;
  ferrowick::SetPlainLogSink(&sink);
  ferrowick::PlainLog("lorawan: warning");
  ferrowick::SetPlainLogSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(sink.lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d lorawan: warning\n)")));
}

}  // namespace
}  // namespace ferrowick::log
