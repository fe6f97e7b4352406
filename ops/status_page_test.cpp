/*
 * Checks the page as text, with neither browser nor server: views from testing::FullView and
 * hand-made samples go into StatusPage, and the result is searched for pieces of markup.
 * AppendHTMLText and Sparkline are also called directly. Ages are offsets from a fixed `now`, so
 * the printed ones are exact. The expected strings repeat the markup literally, so changing tags,
 * classes or neighbouring columns on the page can require changes here.
 */
#include "ops/status_page.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/gateway_views.h"

namespace ferrowick::ops {
namespace {

using namespace std::chrono_literals;

const TimePoint now = TimePoint(std::chrono::seconds(1'799'000'000));

// Searches on from one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(StatusPage, GatewaysByLastSeenAndTheTotals) {
  // Gateways 2 and 4 share an age of 5 s to exercise the tie by identifier.
  std::vector<gw::GatewayView> views = {
      testing::FullView(1, now, 30s, "a"), testing::FullView(2, now, 5s, "b"),
      testing::FullView(3, now, 3h, "c"), testing::FullView(4, now, 5s, "d")};
  // These edits must come before the first StatusPage call, which reorders `views`; afterwards an
  // index no longer names the same gateway. One stream now has nothing waiting and one gateway has
  // no session, while the other two keep the fixture's backlog.
  views[1].TTN->Uplink = {"open", 0, std::nullopt, 2};
  views[2].TTN.reset();
  // No sample for downlinks sent, on purpose: that total must come out as a dash. Of the TX_ACK
  // samples only TOO_LATE and TX_FREQ are errors, 2 + 1 = 3.
  std::vector<SampleValue> metrics = {
      {"ferrowick_uplinks_received_total", {}, 360},
      {"ferrowick_tx_acks_total", {{"error", "NONE"}}, 15},
      {"ferrowick_tx_acks_total", {{"error", "TOO_LATE"}}, 2},
      {"ferrowick_tx_acks_total", {{"error", "TX_FREQ"}}, 1},
      {"ferrowick_airtime_seconds_total", {{"direction", "uplink"}}, 1.5},
      {"ferrowick_airtime_seconds_total", {{"direction", "downlink"}}, 0.25},
  };
  // Reads the EUIs in page order and keeps the last two of their 16 hex digits, enough to tell
  // these gateways apart.
  auto order = [](const std::string& page) {
    std::vector<std::string> euis;
    std::regex row("<tr data-eui=\"([0-9a-f]{16})\">");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row);
         it != std::sregex_iterator(); ++it)
      euis.push_back((*it)[1].str().substr(14));
    return euis;
  };

  std::string page = StatusPage(views, metrics, PageOrder::LastSeenNewestFirst, now);
  // Equal times by identifier, in both orders.
  EXPECT_EQ(order(page), (std::vector<std::string>{"02", "04", "01", "03"}));
  EXPECT_NE(page.find("<a href=\"/?order=asc\""), std::string::npos);
  EXPECT_NE(page.find(">5 s ago</time>"), std::string::npos);
  EXPECT_NE(page.find(">3 h ago</time>"), std::string::npos);
  // `views` arrive here in the order the previous call left them, so the result must come from the
  // sort and not from the input order.
  EXPECT_EQ(order(StatusPage(views, metrics, PageOrder::LastSeenOldestFirst, now)),
            (std::vector<std::string>{"03", "01", "02", "04"}));
  EXPECT_EQ(order(StatusPage(views, metrics, PageOrderFromQuery("desc"), now)),
            (std::vector<std::string>{"02", "04", "01", "03"}));

  EXPECT_NE(page.find("<th>Uplinks received</th><td class=\"n\">360</td>"), std::string::npos);
  EXPECT_NE(page.find("<th>TX_ACK errors</th><td class=\"n\">3</td>"), std::string::npos);
  EXPECT_NE(page.find("<th>Uplink airtime</th><td class=\"n\">1.500 s</td>"), std::string::npos);
  EXPECT_NE(page.find("<th>Downlink airtime</th><td class=\"n\">0.250 s</td>"), std::string::npos);
  // A figure no backend registered is shown as unknown, not as 0.
  EXPECT_NE(page.find("<th>Downlinks sent</th><td class=\"n\">—</td>"), std::string::npos);
  // 1.234567 s of the last hour on air.
  EXPECT_NE(page.find("1.235 s (0.034 %)"), std::string::npos);
  EXPECT_EQ(count(page, "<svg "), 4u);
  // The uplink stream's state and what waits in it, when it has a session.
  EXPECT_EQ(count(page, "<td>backing off, 38 queued, oldest 12 s</td>"), 2u);
  // Matches the whole cell, so a trailing ", 0 queued" would fail.
  EXPECT_EQ(count(page, "<td>open</td>"), 1u);
  // The gateway without a session: its router session and uplink stream cells stand next to each
  // other.
  EXPECT_EQ(count(page, "<td>none</td><td>—</td>"), 1u);
}

TEST(StatusPage, WhatAPeerSentIsText) {
  const std::string hostile =
      "<script>document.title='owned'</script><img src=x onerror=alert(1)>\"'&";
  // The same text goes into the description, gateway ID, lookup and address. Finding its escaped
  // form four times shows that each field was written out, not merely dropped.
  std::vector<gw::GatewayView> views = {testing::FullView(1, now, 1s, hostile)};
  views[0].TTN->GatewayID = hostile;
  views[0].TTN->Lookup = hostile;
  views[0].Gateway.PullAddress = hostile;
  std::string page = StatusPage(views, {}, PageOrder::LastSeenNewestFirst, now);
  // The page has no script or img element of its own, so a hit could only come from the hostile
  // text.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(count(page,
                  "&lt;script&gt;document.title=&#39;owned&#39;&lt;/script&gt;&lt;img src=x "
                  "onerror=alert(1)&gt;"
                  "&quot;&#39;&amp;"),
            4u);

  struct Case {
    std::string in, out;
  };
  // Literals are split after a hex escape because "b" is a hex digit and would be read as part of
  // it. The string with a NUL is given its length, as it would otherwise end at the NUL.
  const Case cases[] = {
      {"plain", "plain"},
      {"a<b>&c\"d'e", "a&lt;b&gt;&amp;c&quot;d&#39;e"},
      {"Dachgeschoß ☂", "Dachgeschoß ☂"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {std::string("a\0b\x1b", 4),
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"tab\tand\nline", "tab\tand\nline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    AppendHTMLText(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(StatusPage, ShowsABoundedNumberOfRows) {
  std::vector<gw::GatewayView> views;
  // TestEUI takes a single byte, so the high part of the index goes into another one; otherwise 0
  // and 256 would share an identifier. Index 300 splits into 44 and 1.
  auto eui = [](size_t i) {
    lorawan::EUI64 e = testing::TestEUI(static_cast<uint8_t>(i));
    e.bytes[5] = static_cast<uint8_t>(i >> 8);
    return e;
  };
  // The index is also the age in seconds, so there are no ties and newest first is index order.
  for (size_t i = 0; i < StatusPageRows + 3; i++) {
    views.push_back(testing::FullView(0, now, std::chrono::seconds(i), ""));
    views.back().Gateway.MAC = eui(i);
  }
  std::string page = StatusPage(views, {}, PageOrder::LastSeenNewestFirst, now);
  EXPECT_EQ(count(page, "<tr data-eui="), StatusPageRows);
  EXPECT_NE(page.find("3 more gateways are not shown"), std::string::npos);
  // The three longest silent are those left out.
  EXPECT_NE(page.find("data-eui=\"" + eui(StatusPageRows - 1).String()), std::string::npos);
  // Indexes 500 to 502 must be absent, while 499 is the last one shown.
  for (size_t i = StatusPageRows; i < views.size(); i++)
    EXPECT_EQ(page.find("data-eui=\"" + eui(i).String()), std::string::npos) << i;
}

// The first case compares the whole string, so it covers the label, the title and the one-decimal
// coordinates as well as the scaling.
TEST(Sparkline, ScalesToItsHighestValue) {
  EXPECT_EQ(
      Sparkline(std::vector<uint32_t>{0, 5, 10}, 12, 24),
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12\" height=\"24\" viewBox=\"0 0 12 24\" "
      "role=\"img\" aria-label=\"uplinks per minute, highest 10\"><title>highest 10 a "
      "minute</title>"
      "<polyline fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\" "
      "points=\"1.0,22.0 6.0,12.0 11.0,2.0\"/></svg>");
  // Nothing received: a flat line along the bottom, no division by zero.
  EXPECT_NE(Sparkline(std::vector<uint32_t>{0, 0}, 12, 24).find("points=\"1.0,22.0 11.0,22.0\""),
            std::string::npos);
  // A single minute is no line.
  EXPECT_EQ(Sparkline(std::vector<uint32_t>{7}).find("<polyline"), std::string::npos);
}

}  // namespace
}  // namespace ferrowick::ops
