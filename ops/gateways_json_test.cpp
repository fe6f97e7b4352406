/*
 * Checks the gateway JSON by parsing it back and comparing values, so member order and spacing do
 * not matter. The first test fixes the shape with a fully filled view, then clears optional parts
 * of a second one to see what turns null. The second test sends awkward text through two fields
 * and expects a JSON reader to get it back, with U+FFFD for stray bytes. Both build their views
 * relative to one fixed time, so the expected times are constants.
 */
#include "ops/gateways_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/gateway_views.h"

namespace ferrowick::ops {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// This is 2027-01-03T18:13:20.123Z, so a view made with an age of 5 s shows its last_pull_data at
// 18:13:15.123.
const TimePoint now = TimePoint(std::chrono::seconds(1'799'000'000)) + 123ms;

TEST(GatewaysJSON, OneObjectPerGatewayWithBothSidesViews) {
  std::vector<gw::GatewayView> views = {testing::FullView(1, now, 5s, "roof"),
                                        testing::FullView(2, now, 9s, "")};
  // Without this side the object loses both session and gateway_id, while the gateway's own
  // counters must survive.
  views[1].TTN.reset();
  views[1].Gateway.LastStatus.reset();
  views[1].Gateway.LastPushData.reset();

  json all = json::parse(GatewaysJSON(views));
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 2u);

  const json& a = all[0];
  EXPECT_EQ(a["eui"], "0102030405060701");
  EXPECT_EQ(a["gateway_id"], "gw-1");
  EXPECT_EQ(a["address"], "127.0.0.1:40001");
  EXPECT_EQ(a["push_address"], "127.0.0.1:50001");
  EXPECT_EQ(a["protocol_version"], 2);
  EXPECT_EQ(a["first_seen"], "2027-01-03T17:13:15.123Z");
  EXPECT_EQ(a["last_pull_data"], "2027-01-03T18:13:15.123Z");
  EXPECT_EQ(a["last_push_data"], "2027-01-03T18:13:13.123Z");
  EXPECT_EQ(a["uplinks"], json::parse(R"({"received":120,"refused":{"crc":3,"no_crc":1}})"));
  EXPECT_EQ(a["downlinks"],
            json::parse(R"({"sent":7,"refused":{"power":1},"acknowledged":5,"failed":{"TOO_LATE":2}})"));
  EXPECT_EQ(a["last_status"]["received_at"], "2027-01-03T18:12:51.123Z");
  EXPECT_EQ(a["last_status"]["rxok"], 124);
  EXPECT_EQ(a["last_status"]["txnb"], 5);
  EXPECT_EQ(a["last_status"]["gps"],
            json::parse(R"({"latitude":52.5,"longitude":13.25,"altitude":40})"));
  EXPECT_EQ(a["last_status"]["description"], "roof");
  // The figures fit together: 110 queued less 72 written leaves the 38 in the uplink stream. A
  // stream with nothing queued has no oldest entry, hence null rather than 0 seconds.
  EXPECT_EQ(a["session"], json::parse(R"({"lookup":"found","subscribed":true,"rate_limited":true,
      "uplinks_queued":110,"uplinks_written":72,"uplinks_forwarded":64,"uplinks_rate_limited":10,
      "status_queued":4,"status_written":4,"status_forwarded":3,
      "streams":{
        "uplink":{"state":"backing off","queued":38,"oldest_age_seconds":12.5,"unconfirmed":6},
        "status":{"state":"open","queued":0,"oldest_age_seconds":null,"unconfirmed":1},
        "downlink":{"state":"open","queued":2,"oldest_age_seconds":0.25}}})"));
  EXPECT_EQ(a["airtime"], json::parse(R"({
      "uplink":{"last_minute_seconds":0.046336,"last_hour_seconds":1.234567,"total_seconds":9.876543},
      "downlink":{"last_minute_seconds":0,"last_hour_seconds":2.465792,"total_seconds":2.465792}})"));
  ASSERT_EQ(a["uplinks_per_minute"].size(), 60u);
  EXPECT_EQ(a["uplinks_per_minute"][8], 1);

  // What one side does not know is null or zero, never left out.
  const json& b = all[1];
  // A mutable json would insert a null for a missing key and so hide a member that was left out;
  // `b` is const, which does not.
  EXPECT_TRUE(b["gateway_id"].is_null());
  EXPECT_TRUE(b["session"].is_null());
  EXPECT_TRUE(b["last_status"].is_null());
  EXPECT_TRUE(b["last_push_data"].is_null());
  EXPECT_EQ(b["uplinks"]["received"], 120);

  // A session that has not subscribed has no downlink stream.
  gw::GatewayView unsubscribed = views[0];
  unsubscribed.TTN->Downlink.reset();
  EXPECT_TRUE(json::parse(GatewayJSON(unsubscribed))["session"]["streams"]["downlink"].is_null());

  EXPECT_EQ(json::parse(GatewayJSON(views[0])), a);
  EXPECT_EQ(GatewaysJSON({}), "[]");
}

TEST(GatewaysJSON, WhatAPeerSentStaysItsText) {
  struct Case {
    const char* name;
    std::string sent;
    std::string read;  // as a JSON reader gets it back
  };
  // The length 9 takes in the literal's closing NUL after eight characters. The stray bytes sit in
  // two literals because \xffb would read as one hex escape. Each bad byte becomes its own U+FFFD,
  // so the two-byte overlong slash gives two.
  const Case cases[] = {
      {"quotes and backslashes", R"(a "roof" \ b)", R"(a "roof" \ b)"},
      {"a closing brace and comma", R"(x"},"eui":"evil)", R"(x"},"eui":"evil)"},
      {"markup", "</script><script>alert(1)</script>", "</script><script>alert(1)</script>"},
      {"control characters", std::string("a\nb\tc\x01\x1f\x7f", 9),
       std::string("a\nb\tc\x01\x1f\x7f", 9)},
      {"NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"UTF-8 kept", "Dachgeschoß ☂ 🛰", "Dachgeschoß ☂ 🛰"},
      {"bytes that are not UTF-8",
       "a\xff"
       "b\xc3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"an overlong slash", "\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw::GatewayView v = testing::FullView(3, now, 1s, c.sent);
    v.TTN->GatewayID = c.sent;
    std::string text = GatewayJSON(v);
    // In the markup case the parsed value still holds '<', so it must have travelled as an escape.
    EXPECT_EQ(text.find('<'), std::string::npos);
    json j = json::parse(text);  // throws, and fails the test, on invalid JSON or UTF-8
    EXPECT_EQ(j["last_status"]["description"], c.read);
    EXPECT_EQ(j["gateway_id"], c.read);
  }
}

}  // namespace
}  // namespace ferrowick::ops
