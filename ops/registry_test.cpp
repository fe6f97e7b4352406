/*
 * Tests the registry from registration to output, then the text format helpers on their own. A
 * small set of counters stands for a module: its families are registered, the counters change
 * afterwards, and Render or Snapshot must show the values of that moment. Other cases cover what
 * remains when a registration ends and how two registrations share one family name. The last test
 * hands the rendered text to promtool, which therefore has to be installed where it runs.
 */
#include "ops/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "ops/process_metrics.h"
#include "tests/support/ops_support.h"
#include "ops/text_format.h"

namespace ferrowick::ops {
namespace {

enum class Kind { PushData, PullData, Count };
std::string_view kindName(Kind k) { return k == Kind::PushData ? "PUSH_DATA" : "PULL_DATA"; }

// A module's counters as the backends keep them.
struct FixtureCounters {
  CounterVec<Kind> received;
  Counter forwarded;
  Gauge sessions;
};

// The families keep references to the counters in `c`, so `c` must outlive the registration made
// from them. They yield four samples: two for the enumerators of Kind and one each for the counter
// and the gauge.
std::vector<Family> fixtureFamilies(const FixtureCounters& c) {
  std::vector<Family> f;
  f.push_back(VecFamily("test_datagrams_received_total", "Datagrams received, by type.", MetricType::Counter,
                        "type", c.received, &kindName));
  f.push_back(CounterFamily("test_uplinks_forwarded_total", "Uplinks sent on.", c.forwarded));
  f.push_back(GaugeFamily("test_gateways", "Gateways with a session now.", c.sessions));
  return f;
}

TEST(Registry, RendersFamiliesInTextFormatReadingCountersAtScrapeTime) {
  Registry r;
  FixtureCounters c;
  auto reg = r.Add(fixtureFamilies(c));
  // Changed only after Add: the expected 3, 7 and 2 show that collectors read at scrape time and
  // that registration takes no copy.
  c.received[Kind::PushData].Add(3);
  c.forwarded.Add(7);
  c.sessions.Set(2);
  EXPECT_EQ(r.Render(),
            "# HELP test_datagrams_received_total Datagrams received, by type.\n"
            "# TYPE test_datagrams_received_total counter\n"
            "test_datagrams_received_total{type=\"PUSH_DATA\"} 3\n"
            "test_datagrams_received_total{type=\"PULL_DATA\"} 0\n"
            "# HELP test_uplinks_forwarded_total Uplinks sent on.\n"
            "# TYPE test_uplinks_forwarded_total counter\n"
            "test_uplinks_forwarded_total 7\n"
            "# HELP test_gateways Gateways with a session now.\n"
            "# TYPE test_gateways gauge\n"
            "test_gateways 2\n");
  c.sessions.Sub(2);
  EXPECT_NE(r.Render().find("test_gateways 0\n"), std::string::npos);
}

TEST(Registry, DroppedRegistrationLeavesNoFamilyBehind) {
  Registry r;
  auto c = std::make_unique<FixtureCounters>();
  {
    auto reg = r.Add(fixtureFamilies(*c));
    // The move hands over the duty to unregister. The families must still be there on the next
    // line, and the end of the block removes them once, through `moved`.
    Registry::Registration moved = std::move(reg);
    EXPECT_FALSE(r.Render().empty());
  }
  // The registration has ended with the block above, so freeing the counters is allowed from here
  // on.
  c.reset();  // a scrape now must not touch the freed counters
  EXPECT_EQ(r.Render(), "");
  // The same names may be registered again (a backend rebuilt).
  FixtureCounters again;
  auto reg = r.Add(fixtureFamilies(again));
  EXPECT_EQ(r.Snapshot().size(), 4u);
}

TEST(Registry, OneFamilyCountedByTwoModulesComesOutInOneBlock) {
  Registry r;
  Counter crc, rateLimit, other;
  auto gatewaySide = r.Add({Family{"test_dropped_total", "Dropped, by reason.", MetricType::Counter,
                                   [&](SampleSink& s) { s.Sample({{"reason", "crc"}}, double(crc.Value())); }},
                            CounterFamily("test_other_total", "Other.", other)});
  // Same name and type as the first registration, but another help text, to show which of the two
  // is rendered.
  auto ttnSide = r.Add({Family{"test_dropped_total", "Not shown.", MetricType::Counter, [&](SampleSink& s) {
                                 s.Sample({{"reason", "rate_limit"}}, double(rateLimit.Value()));
                               }}});
  crc.Add(2);
  rateLimit.Add(3);
  // Both samples stand under a single HELP and TYPE header, in order of registration, with the
  // help text of the first call.
  EXPECT_EQ(r.Render(),
            "# HELP test_dropped_total Dropped, by reason.\n"
            "# TYPE test_dropped_total counter\n"
            "test_dropped_total{reason=\"crc\"} 2\n"
            "test_dropped_total{reason=\"rate_limit\"} 3\n"
            "# HELP test_other_total Other.\n"
            "# TYPE test_other_total counter\n"
            "test_other_total 0\n");
  // Assigning an empty registration drops the first group. Its sample and test_other_total
  // disappear, while the shared family lives on through the second group, whose help text now
  // shows.
  gatewaySide = {};
  EXPECT_EQ(r.Render(),
            "# HELP test_dropped_total Not shown.\n"
            "# TYPE test_dropped_total counter\n"
            "test_dropped_total{reason=\"rate_limit\"} 3\n");
}

TEST(Registry, SnapshotCarriesLabelsAndValues) {
  Registry r;
  FixtureCounters c;
  auto reg = r.Add(fixtureFamilies(c));
  c.received[Kind::PullData].Add(5);
  auto s = r.Snapshot();
  ASSERT_EQ(s.size(), 4u);
  // Samples come in the order of the families and, within one, of the enumerators: index 0 is
  // PUSH_DATA and index 1 is PULL_DATA.
  EXPECT_EQ(s[1].family, "test_datagrams_received_total");
  ASSERT_EQ(s[1].labels.size(), 1u);
  EXPECT_EQ(s[1].labels[0], (std::pair<std::string, std::string>("type", "PULL_DATA")));
  EXPECT_EQ(s[1].value, 5);
}

TEST(TextFormat, EscapesAndNumbers) {
  struct {
    std::string_view in, label, help;
  } texts[] = {
      {"plain", "plain", "plain"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"", "", ""},
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.in);
    std::string label, help;
    AppendLabelValue(label, t.in);
    // Help text escapes backslashes and newlines like a label value but leaves double quotes
    // alone, because only label values are enclosed in quotes.
    AppendHelpText(help, t.in);
    EXPECT_EQ(label, t.label);
    EXPECT_EQ(help, t.help);
  }
  // Whole numbers are written without exponent or decimal point. The largest 64-bit value,
  // 18446744073709551615, has no exact double and rounds up to 2^64, so the expected text ends in
  // 616.
  struct {
    double v;
    std::string_view text;
  } numbers[] = {
      {0, "0"},
      {1e6, "1000000"},
      {-3, "-3"},
      {18446744073709551615.0, "18446744073709551616"},
      {0.25, "0.25"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.text);
    std::string out;
    AppendSampleValue(out, n.v);
    EXPECT_EQ(out, n.text);
  }
  // Label names are stricter than metric names: a colon is allowed only in metric names, and a
  // leading double underscore is refused for labels. A leading digit, a dash and an empty name are
  // refused for both.
  for (auto [name, metric, label] : {std::tuple{"ferrowick_gateways", true, true},
                                     std::tuple{"a:b", true, false},
                                     std::tuple{"__reserved", true, false},
                                     std::tuple{"9lives", false, false},
                                     std::tuple{"with-dash", false, false},
                                     std::tuple{"", false, false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ValidMetricName(name), metric);
    EXPECT_EQ(ValidLabelName(name), label);
  }
}

// What `promtool check metrics` says of a text.
testing::Shell promtoolCheck(const std::string& text) {
  std::string path = ::testing::TempDir() + "/metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the shell reads it.
  std::ofstream(path) << text;
  return testing::RunShell("promtool check metrics < " + path);
}

TEST(Registry, PromtoolFindsNoProblem) {
  Registry r;
  FixtureCounters c;
  auto reg = r.Add(fixtureFamilies(c));
  // Adds the process families to the same registry, so that their names, types and help texts are
  // checked as well.
  auto process = RegisterProcessMetrics(r, "1.2.3-test");
  c.received[Kind::PushData].Add(1);
  std::string text = r.Render();
  auto check = promtoolCheck(text);
  EXPECT_EQ(check.status, 0) << check.output;
  // The output must be empty too, so that a remark from promtool fails the test and is shown with
  // the text it concerns.
  EXPECT_EQ(check.output, "") << text;
  // The checker is not blind: a counter without _total is reported.
  auto bad = promtoolCheck("# HELP x_count a\n# TYPE x_count counter\nx_count 1\n");
  EXPECT_NE(bad.output.find("counter metrics should have \"_total\" suffix"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace ferrowick::ops
