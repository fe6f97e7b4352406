/*
 * Registers the metric families on a Registry, renders the exposition and looks up single sample
 * lines in its text, so names, labels and values are checked as a scraper sees them. The backend
 * families are fed through counter structs; the per-gateway ones read fake views attached to a
 * GatewaySource. Lifetimes matter throughout: what a registration or attachment points at is
 * declared before it, so that reverse destruction ends the handle first. Two tests also pass the
 * text to promtool, which the shell must be able to find.
 */
#include "ops/backend_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "backend/thethingsnetwork/counters.h"
#include "gateway/counters.h"
#include "tests/support/gateway_views.h"
#include "tests/support/ops_support.h"

namespace ferrowick::ops {
namespace {

// Adds to the counters only after registration, so a value that shows up proves that rendering
// reads the live structs. Rows expecting 0 are labels this test never touched: they must still be
// present in the text, not appear only on their first count.
TEST(BackendMetrics, EveryCounterUnderItsNameAndLabels) {
  gateway::Counters g;
  thethingsnetwork::Counters t;
  Registry r;
  // The handles are kept in locals because a registration lasts only as long as its handle. They
  // are destroyed before the registry and before the counters they read.
  auto gr = RegisterGatewayMetrics(r, g);
  auto tr = RegisterTTNMetrics(r, t);
  // Distinct values, so that a counter shown under the wrong name shows.
  g.datagramsReceived[gateway::DatagramType::PushData].Add(11);
  g.datagramsReceived[gateway::DatagramType::TXACK].Add(12);
  g.datagramsDropped[gateway::DropReason::NewGatewayLimit].Add(13);
  g.framesReceived.Add(14);
  g.framesCRCDropped.Add(15);
  g.statsReceived.Add(16);
  g.downlinksSent.Add(17);
  g.txACKs[gateway::TXACKError::TooLate].Add(18);
  g.txACKs[gateway::TXACKError::None].Add(19);
  g.knownGateways.Set(20);
  t.uplinksForwarded.Add(21);
  t.uplinksDropped[thethingsnetwork::DropReason::RateLimit].Add(22);
  t.uplinksDropped[thethingsnetwork::DropReason::MaxGateways].Add(23);
  t.statusForwarded.Add(24);
  t.statusDropped[thethingsnetwork::DropReason::QueueFull].Add(25);
  t.downlinksReceived.Add(26);
  t.downlinksRefused[thethingsnetwork::DownlinkRefusal::InvalidDataRate].Add(27);
  t.sessions.Set(28);
  t.subscribedGateways.Set(29);
  t.streams[thethingsnetwork::StreamKind::Downlink][thethingsnetwork::StreamGaugeState::Backoff].Set(30);
  t.routerReconnects.Add(31);
  t.accountLookups[thethingsnetwork::LookupResult::Error].Add(32);

  std::string text = r.Render();
  struct {
    const char* series;
    double value;
  } rows[] = {
      {"ferrowick_udp_datagrams_received_total{type=\"PUSH_DATA\"}", 11},
      {"ferrowick_udp_datagrams_received_total{type=\"TX_ACK\"}", 12},
      {"ferrowick_udp_datagrams_received_total{type=\"PULL_DATA\"}", 0},
      {"ferrowick_udp_datagrams_dropped_total{reason=\"new_gateway_limit\"}", 13},
      {"ferrowick_udp_datagrams_dropped_total{reason=\"fair_share\"}", 0},
      {"ferrowick_uplinks_received_total", 14},
      {"ferrowick_uplinks_dropped_total{reason=\"crc\"}", 15},
      {"ferrowick_stats_received_total", 16},
      {"ferrowick_downlinks_sent_total", 17},
      {"ferrowick_tx_acks_total{error=\"TOO_LATE\"}", 18},
      {"ferrowick_tx_acks_total{error=\"NONE\"}", 19},
      {"ferrowick_tx_acks_total{error=\"GPS_UNLOCKED\"}", 0},
      {"ferrowick_udp_gateways", 20},
      {"ferrowick_uplinks_forwarded_total", 21},
      {"ferrowick_uplinks_dropped_total{reason=\"rate_limit\"}", 22},
      {"ferrowick_uplinks_dropped_total{reason=\"max_gateways\"}", 23},
      {"ferrowick_uplinks_dropped_total{reason=\"queue_full\"}", 0},
      {"ferrowick_status_forwarded_total", 24},
      {"ferrowick_status_dropped_total{reason=\"queue_full\"}", 25},
      {"ferrowick_downlinks_received_total", 26},
      {"ferrowick_downlinks_refused_total{reason=\"invalid_data_rate\"}", 27},
      {"ferrowick_gateways", 28},
      {"ferrowick_gateways_subscribed", 29},
      {"ferrowick_router_streams{kind=\"downlink\",state=\"backoff\"}", 30},
      {"ferrowick_router_streams{kind=\"uplink\",state=\"open\"}", 0},
      {"ferrowick_router_reconnects_total", 31},
      {"ferrowick_account_lookups_total{result=\"error\"}", 32},
      {"ferrowick_account_lookups_total{result=\"ok\"}", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.series);
    // The newline pins the match to the start of a line and the space ends the series name.
    // Without them a search for ferrowick_gateways could stop in a # TYPE line or at
    // ferrowick_gateways_subscribed.
    std::string line = std::string("\n") + row.series + " ";
    size_t at = text.find(line);
    // Must be an ASSERT: with npos the substr below would wrap around and read a number from an
    // unrelated place.
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(std::stod(text.substr(at + line.size())), row.value);
  }
  // Each family once, with both sides' drops in one block.
  EXPECT_EQ(text.find("# TYPE ferrowick_uplinks_dropped_total"),
            text.rfind("# TYPE ferrowick_uplinks_dropped_total"));

  std::string path = ::testing::TempDir() + "/backend-metrics.txt";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the shell command opens it.
  std::ofstream(path) << text;
  auto check = testing::RunShell("promtool check metrics < " + path);
  EXPECT_EQ(check.status, 0) << check.output;
  // Output is checked apart from the status, so a message fails the test even when promtool exits
  // with 0.
  EXPECT_EQ(check.output, "");
}

using namespace std::chrono_literals;

// The quarter second shows whether the fraction of a time survives into the seconds value, and
// 0.25 has an exact binary form, so the expected numbers carry no rounding of their own.
const TimePoint now = TimePoint(std::chrono::seconds(1'799'000'000)) + 250ms;

// The value of one sample line, or nullopt when the exposition has none.
std::optional<double> sampleOf(const std::string& text, const std::string& series) {
  std::string line = "\n" + series + " ";
  size_t at = text.find(line);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + line.size()));
}

// The gateways with an uplink series, in the order of the exposition.
std::vector<std::string> withSeries(const std::string& text) {
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote, which would end a plain one. A match stops before the value and leaves the next
  // newline unread, so samples on adjacent lines are all found.
  std::regex re(R"re(\nferrowick_gateway_uplinks_received_total\{gateway="([0-9a-f]{16})"\} )re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), e; it != e; ++it) out.push_back((*it)[1]);
  return out;
}

// The three views cover the ways of choosing the last-seen time: PULL_DATA later, PUSH_DATA later,
// and no PULL_DATA at all. The second has heard PULL_DATA 60 s ago and PUSH_DATA 1 s ago, so its
// sample must be t - 1.
TEST(PerGatewayMetrics, EachGatewaysFiguresUnderItsEUI) {
  gw::GatewayView a = ferrowick::testing::FullView(0xab, now, 5s, "roof");  // last heard by PULL_DATA
  gw::GatewayView b = ferrowick::testing::FullView(2, now, 60s, "");
  b.Gateway.UplinksReceived = 7;
  b.Gateway.UplinkAirtime.Total = 46'336us;
  // A zero sum must still give a sample with the value 0, not a missing series.
  b.Gateway.DownlinkAirtime.Total = 0ns;
  b.Gateway.LastPushData = now - 1s;  // later than its PULL_DATA
  // Without a session the gateway must keep its series, as the figures come from the gateway side
  // alone.
  b.TTN.reset();
  gw::GatewayView c = ferrowick::testing::FullView(3, now, 0s, "");
  c.Gateway.LastPullData.reset();  // only ever sent PUSH_DATA
  c.Gateway.LastPushData = now - 3s;
  ferrowick::testing::FakeGatewayViews views({a, b, c});
  GatewaySource source;
  // Holding the attachment keeps the views readable; dropping it would detach them at once and the
  // render below would find no gateways.
  auto shown = source.Attach(views);
  Registry r;
  auto reg = RegisterPerGatewayMetrics(r, source, 10);
  std::string text = r.Render();

  const double t = 1'799'000'000.25;
  struct {
    std::string series;
    double value;
  } rows[] = {
      {"ferrowick_gateway_uplinks_received_total{gateway=\"01020304050607ab\"}", 120},
      {"ferrowick_gateway_uplinks_received_total{gateway=\"0102030405060702\"}", 7},
      {"ferrowick_gateway_airtime_seconds_total{gateway=\"01020304050607ab\",direction=\"uplink\"}", 9.876543},
      {"ferrowick_gateway_airtime_seconds_total{gateway=\"01020304050607ab\",direction=\"downlink\"}", 2.465792},
      {"ferrowick_gateway_airtime_seconds_total{gateway=\"0102030405060702\",direction=\"uplink\"}", 0.046336},
      {"ferrowick_gateway_airtime_seconds_total{gateway=\"0102030405060702\",direction=\"downlink\"}", 0},
      {"ferrowick_gateway_last_seen_timestamp_seconds{gateway=\"01020304050607ab\"}", t - 5},
      {"ferrowick_gateway_last_seen_timestamp_seconds{gateway=\"0102030405060702\"}", t - 1},
      {"ferrowick_gateway_last_seen_timestamp_seconds{gateway=\"0102030405060703\"}", t - 3},
      {"ferrowick_gateways_without_series", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.series);
    auto v = sampleOf(text, row.series);
    ASSERT_TRUE(v) << text;
    // Fractions such as 9.876543 go from a duration to a double, to text and back, so a few units
    // in the last place are tolerated.
    EXPECT_DOUBLE_EQ(*v, row.value);
  }
  // The views were given as ab, 02, 03; the exposition lists them by ascending EUI.
  EXPECT_EQ(withSeries(text), (std::vector<std::string>{"0102030405060702", "0102030405060703", "01020304050607ab"}));

  std::string path = ::testing::TempDir() + "/per-gateway-metrics.txt";
  std::ofstream(path) << text;
  auto check = testing::RunShell("promtool check metrics < " + path);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

// A gateway keeps its series while it is known; a place that comes free
// goes to the one known longest among those waiting, and no other moves.
TEST(PerGatewayMetrics, AtMostTheLimitAndTheSameGatewaysScrapeAfterScrape) {
  // Sets just the fields the choice of gateways and the samples need. A larger firstSeenAgo means
  // known longer, so among these d, at 4h, comes first, and a and e tie at 3h.
  auto view = [](uint8_t last, Duration firstSeenAgo) {
    gw::GatewayView v;
    v.Gateway.MAC = ferrowick::testing::TestEUI(last);
    v.Gateway.FirstSeen = now - firstSeenAgo;
    v.Gateway.LastPullData = now;
    return v;
  };
  const auto a = view(0xa, 3h), b = view(0xb, 2h), c = view(0xc, 1h), d = view(0xd, 4h), e = view(0xe, 3h);
  const std::string A = "010203040506070a", B = "010203040506070b", C = "010203040506070c", D = "010203040506070d";
  GatewaySource source;
  Registry r;
  // One registration serves all the steps, since the places already given out must carry over from
  // one scrape to the next. A new one per step would choose afresh and give d a place in the
  // second step.
  auto reg = RegisterPerGatewayMetrics(r, source, 2);
  // The steps build on each other and cannot be reordered. In the fourth, a is gone, b stays, and
  // d (4h) beats c (1h) to the free place, leaving one omitted. In the fifth, d is gone and a and
  // e tie, so the lower EUI wins. The known lists are shuffled so that a choice by position would
  // fail.
  struct Step {
    const char* what;
    std::vector<gw::GatewayView> known;
    std::vector<std::string> series;
    double omitted;
  } steps[] = {
      {"the two known longest", {c, b, a}, {A, B}, 1},
      {"one known longer comes: no change", {c, d, b, a}, {A, B}, 2},
      {"a scrape later: no change", {a, b, c, d}, {A, B}, 2},
      {"one forgotten: the longest waiting takes its place", {b, c, d}, {B, D}, 1},
      {"a tie on first seen goes to the lower EUI", {b, e, c, a}, {A, B}, 2},
      {"all forgotten", {}, {}, 0},
      {"room for all", {c, b}, {B, C}, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Declared before the attachment, so each step detaches its views before they are destroyed.
    ferrowick::testing::FakeGatewayViews views(step.known);
    auto shown = source.Attach(views);
    std::string text = r.Render();
    EXPECT_EQ(withSeries(text), step.series) << text;
    // Compares an optional with a number: a missing sample counts as unequal and fails here
    // instead of being dereferenced.
    EXPECT_EQ(sampleOf(text, "ferrowick_gateways_without_series"), step.omitted);
    // Every family shows the same gateways.
    for (const auto& g : step.series) {
      EXPECT_TRUE(sampleOf(text, "ferrowick_gateway_last_seen_timestamp_seconds{gateway=\"" + g + "\"}")) << g;
      EXPECT_TRUE(sampleOf(text, "ferrowick_gateway_airtime_seconds_total{gateway=\"" + g + "\",direction=\"uplink\"}"))
          << g;
    }
  }
}

// Covers the two ways to have no series: a limit of 0 with views attached, and a working limit
// before or after an attachment.
TEST(PerGatewayMetrics, NoneWhenOffOrNothingAttached) {
  ferrowick::testing::FakeGatewayViews views({ferrowick::testing::FullView(1, now, 5s, "")});
  GatewaySource source;
  Registry r;
  {
    // The inner scope ends this registration before the same registry gets the second one.
    auto reg = RegisterPerGatewayMetrics(r, source, 0);
    auto shown = source.Attach(views);
    // The prefix also matches ferrowick_gateways_without_series, so this proves that the count of
    // omitted gateways is absent too.
    EXPECT_EQ(r.Render().find("ferrowick_gateway"), std::string::npos) << r.Render();
  }
  auto reg = RegisterPerGatewayMetrics(r, source, 10);
  {
    auto shown = source.Attach(views);
    EXPECT_EQ(withSeries(r.Render()).size(), 1u);
  }
  std::string text = r.Render();
  EXPECT_TRUE(withSeries(text).empty()) << text;
  // After detaching, the count stays in the exposition at 0, unlike with a limit of 0, where the
  // whole family is gone.
  EXPECT_EQ(sampleOf(text, "ferrowick_gateways_without_series"), 0);
}

// Scrapes from two threads while the views come and go: each scrape's
// families show one reading, never half of one and half of the next.
TEST(PerGatewayMetrics, EveryFamilyOfAScrapeShowsOneReading) {
  // The two sets differ by gateway 2 alone, so families filled from different readings would list
  // different gateways.
  ferrowick::testing::FakeGatewayViews one({ferrowick::testing::FullView(1, now, 5s, "")}),
      two({ferrowick::testing::FullView(1, now, 5s, ""), ferrowick::testing::FullView(2, now, 5s, "")});
  GatewaySource source;
  Registry r;
  auto reg = RegisterPerGatewayMetrics(r, source, 10);
  std::atomic<bool> done{false};
  // Counted atomically because both scraping threads add to it; the check itself runs on the main
  // thread after the joins.
  std::atomic<int> mismatches{0};
  auto scrape = [&] {
    for (int i = 0; i < 300; i++) {
      std::string text = r.Render();
      std::regex lastSeen(R"re(\nferrowick_gateway_last_seen_timestamp_seconds\{gateway="([0-9a-f]{16})"\} )re");
      std::vector<std::string> seen;
      for (std::sregex_iterator it(text.begin(), text.end(), lastSeen), e; it != e; ++it) seen.push_back((*it)[1]);
      // Both lists empty is a match as well: a scrape may fall between two attachments.
      if (seen != withSeries(text)) mismatches++;
      (void)r.Snapshot();
    }
  };
  std::thread a(scrape), b(scrape);
  std::thread changer([&] {
    // The cap bounds the loop should the scrapes take very long. Each pass detaches at its end, so
    // the views go from one set to none to the other.
    for (int i = 0; !done.load() && i < 100'000; i++) {
      auto shown = source.Attach(i % 2 ? one : two);
      std::this_thread::yield();
    }
  });
  // The scrapers are joined before done is set, so that the views keep changing while they run.
  a.join();
  b.join();
  done = true;
  changer.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace ferrowick::ops
