/*
 * Checks the JSON forms of the gateway records from both sides: exact output text for given
 * structs, and field values or errors for given documents. Most tests walk a table of cases and
 * name the current one with SCOPED_TRACE. An Error converts to true when it is set, so
 * ASSERT_FALSE around a read means that it succeeded, while a Result converts to true when it
 * holds a value. The tests of abbreviated zones change the process's TZ, which their fixture puts
 * back afterwards.
 */
#include "gateway/structs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "gateway/json_reader.h"

namespace ferrowick::gateway {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar parts, whatever the local zone; the last argument is
// nanoseconds, so 500'000'000 stands for half a second.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return TimePoint(sys_days(year{y} / mo / d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(JSONFloat, ShortestWithExponentOutsideRange) {
  // The pairs sit on both sides of the limits: 999999 stays plain and 1e6 does not, 0.0001 stays
  // plain and 0.000015 does not. Zero is plain although it is below the lower limit, and negative
  // numbers go by their magnitude.
  const std::pair<double, const char*> cases[] = {
      {868.1, "868.1"},       {868.0, "868"},        {868.100001, "868.100001"},
      {0, "0"},               {-0.5, "-0.5"},        {999999, "999999"},
      {1e6, "1e+06"},         {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.000015, "1.5e-05"},  {-2e-7, "-2e-07"},     {1e21, "1e+21"},
      {1e100, "1e+100"},      {123456.5, "123456.5"},
  };
  for (auto [v, want] : cases) {
    SCOPED_TRACE(want);
    std::string out;
    ASSERT_TRUE(AppendJSONFloat(out, v));
    EXPECT_EQ(out, want);
  }
  std::string out;
  EXPECT_FALSE(AppendJSONFloat(out, std::nan("")));
}

TEST(PushDataPayload, WriteOmitsEmptyAndKeepsOrder) {
  // With neither records nor a stat, both keys are left out.
  EXPECT_EQ(*PushDataPayload{}.MarshalJSON(), "{}");

  PushDataPayload two;
  two.RXPK.resize(2);
  auto json = *two.MarshalJSON();
  EXPECT_EQ(json.substr(0, 9), "{\"rxpk\":[");
  // Looks for the opening brace as well, because each rxpk has a numeric "stat" key of its own
  // that is rightly there.
  EXPECT_EQ(json.find("stat\":{"), std::string::npos);

  PushDataPayload p;
  RXPK& r = p.RXPK.emplace_back();
  r.Time.Time = at(2017, 3, 4, 10, 11, 12, 500'000'000);
  r.Tmst = 1;
  r.Freq = 868.1;
  r.Chan = 2;
  r.RFCh = 1;
  // The rxpk's own stat is a signed number, not the stat object filled further down.
  r.Stat = -1;
  r.Modu = "LORA";
  r.DatR.LoRa = "SF7BW125";
  r.CodR = "4/5";
  r.RSSI = -35;
  r.LSNR = 5.1;
  r.Size = 3;
  r.Data = "AQID";
  Stat& s = p.Stat.emplace();
  s.Time.Time = at(2017, 3, 4, 10, 11, 12);
  s.Lati = 52.5;
  // Below 10^-4, so it is expected in exponent form as 1e-05.
  s.Long = 1e-5;
  s.Alti = -3;
  // The quote must come out escaped, unlike a DatR text, where a quote makes the writer fail.
  s.Pfrm = "a\"b";
  EXPECT_EQ(*p.MarshalJSON(),
            R"({"rxpk":[{"time":"2017-03-04T10:11:12.5Z","tmst":1,"freq":868.1,"chan":2,"rfch":1,)"
            R"("stat":-1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","rssi":-35,"lsnr":5.1,"size":3,)"
            R"("data":"AQID"}],"stat":{"time":"2017-03-04 10:11:12 UTC","lati":52.5,"long":1e-05,)"
            R"("alti":-3,"rxnb":0,"rxok":0,"rxfw":0,"ackr":0,"dwnb":0,"txnb":0,"pfrm":"a\"b","mail":"","desc":""}})");
}

TEST(PullRespPayload, WriteOmitRulesAndDatRForms) {
  // Shows which zero values stay: imme, rfch, powe, ipol, size and data are written, while tmst,
  // time, codr, fdev, prea and ncrc are missing.
  PullRespPayload minimal;
  minimal.TXPK.Modu = "LORA";
  minimal.TXPK.DatR.LoRa = "SF12BW125";
  minimal.TXPK.Freq = 869.525;
  EXPECT_EQ(*minimal.MarshalJSON(),
            R"({"txpk":{"imme":false,"freq":869.525,"rfch":0,"powe":0,"modu":"LORA",)"
            R"("datr":"SF12BW125","ipol":false,"size":0,"data":""}})");

  PullRespPayload full;
  TXPK& t = full.TXPK;
  t.Imme = true;
  t.Tmst = 7;
  // 123000 ns are 123 microseconds, hence the fraction .000123 in the expected text.
  t.Time = CompactTime{at(2020, 1, 2, 3, 4, 5, 123000)};
  t.Freq = 868;
  t.RFCh = 1;
  t.Powe = 14;
  t.Modu = "FSK";
  // With LoRa left empty the rate is written as a bare number, without quotes.
  t.DatR.FSK = 50000;
  t.CodR = "4/5";
  t.FDev = 25000;
  t.IPol = true;
  t.Prea = 8;
  t.Size = 1;
  t.NCRC = true;
  t.Data = "AA==";
  EXPECT_EQ(*full.MarshalJSON(),
            R"({"txpk":{"imme":true,"tmst":7,"time":"2020-01-02T03:04:05.000123Z","freq":868,)"
            R"("rfch":1,"powe":14,"modu":"FSK","datr":50000,"codr":"4/5","fdev":25000,"ipol":true,)"
            R"("prea":8,"size":1,"ncrc":true,"data":"AA=="}})");

  // A bare quote, a backslash followed by the letter n, and a control character: the writer
  // refuses each of them instead of escaping it.
  for (const char* bad : {"SF7\"", "SF7\\n", "SF7\x01"}) {
    SCOPED_TRACE(bad);
    PullRespPayload p;
    p.TXPK.DatR.LoRa = bad;
    EXPECT_FALSE(p.MarshalJSON());
  }
}

TEST(CompactTime, Write) {
  // The fraction loses its trailing zeros and vanishes when it is zero. The 1969 case lies a tenth
  // of a second before the epoch, where the count is negative: rounding towards zero instead of
  // down would give the first second of 1970.
  const std::pair<gw::Time, const char*> cases[] = {
      {at(2017, 3, 4, 10, 11, 12), "\"2017-03-04T10:11:12Z\""},
      {at(2017, 3, 4, 10, 11, 12, 500'000'000), "\"2017-03-04T10:11:12.5Z\""},
      {at(2017, 3, 4, 10, 11, 12, 123'000), "\"2017-03-04T10:11:12.000123Z\""},
      {at(2017, 3, 4, 10, 11, 12, 1), "\"2017-03-04T10:11:12.000000001Z\""},
      {at(1969, 12, 31, 23, 59, 59, 900'000'000), "\"1969-12-31T23:59:59.9Z\""},
      {std::nullopt, "\"0001-01-01T00:00:00Z\""},
  };
  for (const auto& [t, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(CompactTime{t}.MarshalJSON(), want);
  }
}

TEST(CompactTime, Read) {
  // An offset is subtracted to reach UTC: 16:21:17+02:00 is 14:21:17, and 16:21:17.5-01:30 is
  // 17:51:17.5. The zero time reads back as nullopt.
  const std::pair<const char*, gw::Time> ok[] = {
      {"\"2013-03-31T16:21:17.528002Z\"", at(2013, 3, 31, 16, 21, 17, 528002000)},
      {"\"2013-03-31T16:21:17+02:00\"", at(2013, 3, 31, 14, 21, 17)},
      {"\"2013-03-31T16:21:17.5-01:30\"", at(2013, 3, 31, 17, 51, 17, 500'000'000)},
      {"\"0001-01-01T00:00:00Z\"", std::nullopt},
  };
  for (const auto& [raw, want] : ok) {
    SCOPED_TRACE(raw);
    CompactTime t;
    ASSERT_FALSE(t.UnmarshalJSON(raw));
    EXPECT_EQ(t.Time, want);
  }
  // Covers a missing T or zone, values that are not strings, dates and hours that do not exist,
  // fractions of ten and of no digits, and a year too early to be held.
  for (const char* raw : {"\"2013-03-31 16:21:17\"", "\"2013-03-31T16:21:17\"", "null", "12",
                          "\"2013-13-31T16:21:17Z\"", "\"2013-02-30T16:21:17Z\"",
                          "\"2013-03-31T16:21:17.1234567890Z\"", "\"2013-03-31T16:21:17.Z\"",
                          "\"0500-01-01T00:00:00Z\"", "\"2013-03-31T24:00:00Z\"", "\"\""}) {
    SCOPED_TRACE(raw);
    CompactTime t;
    Error err = t.UnmarshalJSON(raw);
    ASSERT_TRUE(err);
    // 13 is the length of "parsing time " with its closing space.
    EXPECT_EQ(err.Text().substr(0, 13), "parsing time ");
  }
}

TEST(ExpandedTime, WriteConvertsToUTC) {
  // This form has whole seconds only, so the 999 ns are dropped.
  EXPECT_EQ(ExpandedTime{at(2017, 3, 4, 10, 11, 12, 999)}.MarshalJSON(), "\"2017-03-04 10:11:12 UTC\"");
  EXPECT_EQ(ExpandedTime{}.MarshalJSON(), "\"0001-01-01 00:00:00 UTC\"");
}

// Restores the process's zone after a test that changes it.
class LocalZone : public ::testing::Test {
 protected:
  // An unset TZ is remembered as nullopt, apart from an empty one, because the two can mean
  // different zones to the C library.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    // The C library keeps the zone it last worked out; without this call later tests could still
    // run in the changed one.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, ExpandedTimeReadsAbbreviations) {
  // In a POSIX zone text the sign is reversed: CET-1 is one hour ahead of UTC, and CEST, with no
  // offset given, one hour more. So 08:59:28 CET is 07:59:28 UTC and 08:59:28 CEST is 06:59:28
  // UTC. The rules switch on the last Sundays of March and October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const std::pair<const char*, TimePoint> ok[] = {
      {"\"2014-01-12 08:59:28 GMT\"", at(2014, 1, 12, 8, 59, 28)},
      {"\"2014-01-12 08:59:28 UTC\"", at(2014, 1, 12, 8, 59, 28)},
      {"\"2014-01-12 08:59:28 PST\"", at(2014, 1, 12, 8, 59, 28)},  // not the local zone's
      {"\"2014-01-12 08:59:28 CET\"", at(2014, 1, 12, 7, 59, 28)},
      {"\"2014-07-12 08:59:28 CEST\"", at(2014, 7, 12, 6, 59, 28)},
  };
  for (const auto& [raw, want] : ok) {
    SCOPED_TRACE(raw);
    ExpandedTime t;
    ASSERT_FALSE(t.UnmarshalJSON(raw));
    EXPECT_EQ(t.Time, want);
  }
  // The zone is required and must be in capitals, two letters are too few, and a T in place of the
  // space is refused.
  for (const char* raw : {"\"2014-01-12 08:59:28\"", "\"2014-01-12T08:59:28 UTC\"",
                          "\"2014-01-12 08:59:28 utc\"", "\"2014-01-12 08:59:28 UT\"", "null"}) {
    SCOPED_TRACE(raw);
    ExpandedTime t;
    EXPECT_TRUE(t.UnmarshalJSON(raw));
  }
}

TEST(DatR, ReadQuirks) {
  struct Case {
    const char* raw;
    std::string lora;
    uint32_t fsk;
  };
  // Only bare digits that fit 32 bits become a rate: 4294967295 does, 4294967296 and the quoted
  // "50000" stay text. Called directly, the reader knows no null and keeps its four letters.
  // Doubled outer quotes all go, while an inner escape stays as written.
  const Case cases[] = {
      {"\"SF7BW125\"", "SF7BW125", 0},
      {"50000", "", 50000},
      {"\"50000\"", "50000", 0},
      {"4294967295", "", 4294967295u},
      {"4294967296", "4294967296", 0},
      {"null", "null", 0},
      {"-1", "-1", 0},
      {"\"\"SF7\"\"", "SF7", 0},
      {"\"a\\\"b\"", "a\\\"b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    DatR d;
    EXPECT_FALSE(d.UnmarshalJSON(c.raw));
    EXPECT_EQ(d.LoRa, c.lora);
    EXPECT_EQ(d.FSK, c.fsk);
  }
  // With both members at their defaults the number form is used, giving 0 rather than an empty
  // string.
  EXPECT_EQ(DatR{}.MarshalJSON(), "0");
  EXPECT_EQ((DatR{"SF9BW125", 0}.MarshalJSON()), "\"SF9BW125\"");
  EXPECT_EQ((DatR{"", 50000}.MarshalJSON()), "50000");
}

// Forwarders send their configured texts in every stat, in whatever encoding
// the operator typed them: a bad byte costs that byte, not the datagram.
TEST(PushDataPayload, InvalidUTF8IsReplacedPerByte) {
  // The bytes ef bf bd are U+FFFD, the replacement character. e2 82 begins a three-byte character
  // that the x cuts short, so each of the two bytes is replaced by itself; the complete e2 82 ac
  // passes unchanged. When adding cases, mind that a \x escape also swallows hex digits that
  // follow it.
  struct Case {
    std::string_view json, desc;
  } cases[] = {
      {"{\"stat\":{\"desc\":\"Caf\xe9 roof\"}}", "Caf\xef\xbf\xbd roof"},
      {"{\"stat\":{\"desc\":\"\xe2\x82x\xff\"}}", "\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd"},
      {"{\"stat\":{\"desc\":\"\xe2\x82\xac ok\"}}", "\xe2\x82\xac ok"},
  };
  for (const auto& c : cases) {
    PushDataPayload p;
    ASSERT_FALSE(p.UnmarshalJSON(c.json)) << c.json;
    ASSERT_TRUE(p.Stat.has_value());
    EXPECT_EQ(p.Stat->Desc, c.desc);
  }
  // Outside a string a bad byte is still no JSON.
  PushDataPayload p;
  EXPECT_TRUE(p.UnmarshalJSON("{\"stat\":\xe9}"));
}

TEST(PushDataPayload, ReadKeysNullsAndUnknowns) {
  PushDataPayload p;
  // One document for several rules: white space around the root, keys in other letter case, a null
  // that leaves chan at 0, and an unknown key whose nested value is skipped whole.
  ASSERT_FALSE(p.UnmarshalJSON(R"( {"RXPK":[{"TMST":9,"Freq":868.3,"chan":null,"datr":"SF9BW125",)"
                               R"("extra":{"a":[1,true,null]},"time":"2013-03-31T16:21:17Z"}],)"
                               R"("stat":{"time":"2014-01-12 08:59:28 GMT","rxnb":2,"txnb":3,"pfrm":null}} )"));
  ASSERT_EQ(p.RXPK.size(), 1u);
  EXPECT_EQ(p.RXPK[0].Tmst, 9u);
  EXPECT_EQ(p.RXPK[0].Freq, 868.3);
  EXPECT_EQ(p.RXPK[0].Chan, 0);
  EXPECT_EQ(p.RXPK[0].DatR.LoRa, "SF9BW125");
  EXPECT_EQ(p.RXPK[0].Time.Time, at(2013, 3, 31, 16, 21, 17));
  ASSERT_TRUE(p.Stat.has_value());
  EXPECT_EQ(p.Stat->RXNb, 2u);
  EXPECT_EQ(p.Stat->TXNb, 3u);
  EXPECT_EQ(p.Stat->Time.Time, at(2014, 1, 12, 8, 59, 28));

  // An exact key wins over a key that matches only regardless of case.
  PushDataPayload exact;
  ASSERT_FALSE(exact.UnmarshalJSON(R"({"rxpk":[{"Tmst":1,"tmst":2,"TMST":3}]})"));
  EXPECT_EQ(exact.RXPK[0].Tmst, 3u);  // each key sets the field; the last one stays

  // Keys in any order, repeated, and with case folded each reach their own
  // field, whichever key was matched before them.
  PushDataPayload shuffled;
  ASSERT_FALSE(shuffled.UnmarshalJSON(
      R"({"rxpk":[{"data":"AQ==","size":1,"chan":2,"tmst":5,"freq":868.5,"data":"Ag==","RFCH":1,"Chan":4,"lsnr":-2.5}]})"));
  // The second "data" replaces the first, and below "Chan":4 replaces "chan":2, although the two
  // keys differ in case.
  EXPECT_EQ(shuffled.RXPK[0].Data, "Ag==");
  EXPECT_EQ(shuffled.RXPK[0].Size, 1);
  EXPECT_EQ(shuffled.RXPK[0].Chan, 4);
  EXPECT_EQ(shuffled.RXPK[0].Tmst, 5u);
  EXPECT_EQ(shuffled.RXPK[0].Freq, 868.5);
  EXPECT_EQ(shuffled.RXPK[0].RFCh, 1);
  EXPECT_EQ(shuffled.RXPK[0].LSNR, -2.5);

  PushDataPayload nothing;
  ASSERT_FALSE(nothing.UnmarshalJSON(R"({"rxpk":null,"stat":null})"));
  EXPECT_TRUE(nothing.RXPK.empty());
  EXPECT_FALSE(nothing.Stat.has_value());

  PushDataPayload noTime;
  // Empty objects still create a record and a stat; their times stay nullopt because no key set
  // them.
  ASSERT_FALSE(noTime.UnmarshalJSON(R"({"rxpk":[{}],"stat":{}})"));
  EXPECT_FALSE(noTime.RXPK[0].Time.Time.has_value());
  EXPECT_FALSE(noTime.Stat->Time.Time.has_value());
}

TEST(PushDataPayload, ReadRefusals) {
  // Wrong kinds, bad times and malformed JSON fail the payload even inside an rxpk. That holds for
  // numbers which are no JSON at all, such as 01, 1. or 1e, as opposed to well-formed ones that
  // merely do not fit. A bad literal under an unknown key counts too, as does text after the root.
  const char* cases[] = {
      R"({"rxpk":[{"freq":"868.1"}]})",
      R"({"rxpk":[{"data":5}]})",
      R"({"rxpk":{}})",
      R"({"stat":[]})",
      R"({"stat":{"alti":2147483648}})",
      R"({"rxpk":[{"time":"2013-03-31 16:21:17"}]})",
      R"({"stat":{"time":"2014-01-12T08:59:28Z"}})",
      R"({"rxpk":[1]})",
      R"({"rxpk":[{"unknown":tru}]})",
      R"({"rxpk":[{"tmst":01}]})",
      R"({"rxpk":[{"chan":1.}]})",
      R"({"rxpk":[{"chan":-}]})",
      R"({"rxpk":[{"freq":1e}]})",
      R"({"rxpk":[{"freq":-01.5}]})",
      R"({"rxpk":[]}x)",
      R"([])",
      R"({)",
      "",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    PushDataPayload p;
    EXPECT_TRUE(p.UnmarshalJSON(json));
  }
  PushDataPayload p;
  // One above the largest int32. In the stat such a number fails the payload, whereas in an rxpk
  // it would only set Unfit.
  Error err = p.UnmarshalJSON(R"({"stat":{"alti":2147483648}})");
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number 2147483648 into field stat.alti of type int32");
}

// A well-formed number that its rxpk field cannot hold marks that rxpk and
// nothing else: the rest of the object, the next rxpk and the stat are read.
TEST(PushDataPayload, NumberThatDoesNotFitMarksOnlyItsRXPK) {
  struct Case {
    const char* field;
    const char* error;
  } cases[] = {
      {R"("chan":300)", "number 300 into field rxpk.chan of type uint8"},
      {R"("chan":-1)", "number -1 into field rxpk.chan of type uint8"},
      {R"("rfch":256)", "number 256 into field rxpk.rfch of type uint8"},
      {R"("tmst":1.5)", "number 1.5 into field rxpk.tmst of type uint32"},
      {R"("tmst":4294967296)", "number 4294967296 into field rxpk.tmst of type uint32"},
      {R"("tmst":1e3)", "number 1e3 into field rxpk.tmst of type uint32"},
      {R"("tmst":99999999999999999999)", "number 99999999999999999999 into field rxpk.tmst of type uint32"},
      {R"("stat":128)", "number 128 into field rxpk.stat of type int8"},
      {R"("stat":-129)", "number -129 into field rxpk.stat of type int8"},
      {R"("rssi":40000)", "number 40000 into field rxpk.rssi of type int16"},
      {R"("size":65536)", "number 65536 into field rxpk.size of type uint16"},
      {R"("freq":1e400 )", "number 1e400 into field rxpk.freq of type float64"},
      {R"("lsnr":-1E+999)", "number -1E+999 into field rxpk.lsnr of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The bad field stands between two good ones, with another record and a stat behind it, so the
    // checks below show that reading went on at each level.
    std::string json = std::string(R"({"rxpk":[{"chan":2,)") + c.field + R"(,"data":"AA=="},{"tmst":5}],)" +
                       R"("stat":{"rxnb":3}})";
    PushDataPayload p;
    ASSERT_FALSE(p.UnmarshalJSON(json));
    ASSERT_EQ(p.RXPK.size(), 2u);
    EXPECT_TRUE(p.RXPK[0].Unfit.Is(json::ErrNumberDoesNotFit));
    EXPECT_EQ(p.RXPK[0].Unfit.Text(), std::string("json: cannot unmarshal ") + c.error);
    EXPECT_EQ(p.RXPK[0].Data, "AA==");
    EXPECT_FALSE(p.RXPK[1].Unfit);
    EXPECT_EQ(p.RXPK[1].Tmst, 5u);
    ASSERT_TRUE(p.Stat.has_value());
    EXPECT_EQ(p.Stat->RXNb, 3u);
  }
  // The first error is kept; the mark is never written.
  PushDataPayload two;
  ASSERT_FALSE(two.UnmarshalJSON(R"({"rxpk":[{"size":-1,"rfch":900}]})"));
  // The size error is kept because it comes first in the document, although rfch stands before
  // size in the field table.
  EXPECT_EQ(two.RXPK[0].Unfit.Text(), "json: cannot unmarshal number -1 into field rxpk.size of type uint16");
  PushDataPayload plain;
  plain.RXPK.emplace_back();
  // Equal output shows two things: the refused numbers left their fields at zero, and Unfit adds
  // no key.
  EXPECT_EQ(*two.MarshalJSON(), *plain.MarshalJSON());
}

TEST(PullRespPayload, RoundTrip) {
  PullRespPayload p;
  p.TXPK.Imme = true;
  // The ten nanoseconds at the end check that no precision is lost on the way through the text.
  p.TXPK.Time = CompactTime{at(2021, 5, 6, 7, 8, 9, 10)};
  p.TXPK.Freq = 869.525;
  p.TXPK.Powe = 27;
  p.TXPK.Modu = "LORA";
  p.TXPK.DatR.LoRa = "SF9BW125";
  p.TXPK.CodR = "4/5";
  p.TXPK.IPol = true;
  p.TXPK.Size = 4;
  p.TXPK.Data = "AQIDBA==";
  PullRespPayload back;
  ASSERT_FALSE(back.UnmarshalJSON(*p.MarshalJSON()));
  // The records have no comparison of their own, so their texts are compared. The time is checked
  // separately below, as a value.
  EXPECT_EQ(*back.MarshalJSON(), *p.MarshalJSON());
  ASSERT_TRUE(back.TXPK.Time.has_value());
  EXPECT_EQ(back.TXPK.Time->Time, p.TXPK.Time->Time);
}

TEST(TXACKPayload, Read) {
  TXACKPayload p;
  // Both keys are matched regardless of case, and the unknown "warn" is ignored.
  ASSERT_FALSE(p.UnmarshalJSON(R"({"TXPK_ACK":{"Error":"TX_FREQ","warn":"x"}})"));
  EXPECT_EQ(p.TXPKACK.Error, "TX_FREQ");
  TXACKPayload bad;
  // A number in place of the error text is refused, not converted.
  EXPECT_TRUE(bad.UnmarshalJSON(R"({"txpk_ack":{"error":1}})"));
}

}  // namespace
}  // namespace ferrowick::gateway
