// The counters against known traffic through the real bridge: every frame,
// CRC failure, rate-limit drop, downlink and TX_ACK verdict is counted
// exactly once under its name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/ops_support.h"
#include "tests/ops/stack.h"

namespace ferrowick::ops::testing {
namespace {

using namespace std::chrono_literals;

enum : uint8_t { PushData = 0, PushACK = 1, PullData = 2, PullResp = 3, PullACK = 4, TXACK = 5 };

std::string rxpk(int stat, int n) {
  return R"({"tmst":)" + std::to_string(1000000 + n) +
         R"(,"chan":0,"rfch":0,"freq":868.100000,"stat":)" + std::to_string(stat) +
         R"(,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.5,"rssi":-40,"size":3,"data":"QAEC"})";
}

std::string frames(int good, int badCRC) {
  std::string body = R"({"rxpk":[)";
  for (int i = 0; i < good + badCRC; i++) {
    if (i > 0) body += ',';
    body += rxpk(i < good ? 1 : -1, i);
  }
  return body + "]}";
}

TEST(Counting, CountersMatchTheTrafficExactly) {
  Localnet net({"--echo-downlink"});
  Bridge bridge(net);
  ASSERT_TRUE(bridge.WaitListening());

  // Gateway A: subscribed, four frames, each echoed as a downlink that it
  // answers with TX_ACKs, two of them refusals.
  GatewaySocket a(bridge.udpPort, 0x0a0000000000000aULL);
  a.Send(0x0101, PullData);
  ASSERT_EQ(a.Receive().size(), 4u);  // PULL_ACK
  ASSERT_TRUE(net.proc->WaitStdout([](const std::string& l) { return l.find("\"event\":\"subscribe\"") != std::string::npos; }));
  a.Send(0x0202, PushData, frames(4, 0));
  ASSERT_EQ(a.Receive().size(), 4u);  // PUSH_ACK
  int pullResps = 0, tooLate = 0;
  for (int i = 0; i < 4; i++) {
    std::vector<uint8_t> d = a.Receive();
    ASSERT_GE(d.size(), 4u) << "downlink " << i << " did not come";
    ASSERT_EQ(d[3], PullResp);
    pullResps++;
    uint16_t token = static_cast<uint16_t>(d[1] | d[2] << 8);
    if (i % 2 == 0) {
      a.Send(token, TXACK, R"({"txpk_ack":{"error":"TOO_LATE"}})");
      tooLate++;
    } else {
      a.Send(token, TXACK);
    }
  }

  // Gateway B, from another address: 60 good frames and 3 bad ones in one
  // datagram. The rate meter folds them in at its next tick (every 5 s), so
  // from then on the gateway is above 10 frames/s and its next frames drop.
  GatewaySocket b(bridge.udpPort, 0x0b0000000000000bULL, "127.0.0.2");
  b.Send(0x0303, PushData, frames(60, 3));
  ASSERT_EQ(b.Receive().size(), 4u);
  // The tick must come after the meter has seen the 60 frames: on a busy
  // machine they can take a while to reach it.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until &&
       SampleIn(Fetch("http://" + bridge.metricsAddr + "/metrics").body, "ferrowick_uplinks_written_total") < 64;
       std::this_thread::sleep_for(20ms)) {
  }
  std::this_thread::sleep_for(6s);
  b.Send(0x0404, PushData, frames(5, 0));
  ASSERT_EQ(b.Receive().size(), 4u);

  const int forwarded = 4 + 60;
  auto uplinkEvents = [&] {
    size_t n = 0;
    for (const auto& l : net.proc->StdoutLines()) n += l.find("\"event\":\"uplink\"") != std::string::npos;
    return n;
  };
  // The last TX_ACK, uplink and frame outcome may still be on their way, and
  // a written uplink counts as forwarded only once its connection has stayed
  // up for the keepalive timeout after it (and the next tick has seen that).
  std::string m;
  for (auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    m = Fetch("http://" + bridge.metricsAddr + "/metrics").body;
    // Every good frame has its outcome: B's last five may still be in the
    // pump when the first sixty-four are through.
    if (SampleIn(m, "ferrowick_uplinks_forwarded_total").value_or(0) +
                SampleIn(m, "ferrowick_uplinks_dropped_total{reason=\"rate_limit\"}").value_or(0) ==
            4 + 60 + 5 &&
        SampleIn(m, "ferrowick_uplinks_forwarded_total") == forwarded &&
        SampleIn(m, "ferrowick_udp_datagrams_received_total{type=\"TX_ACK\"}") == 4 &&
        uplinkEvents() == static_cast<size_t>(forwarded))
      break;
  }
  struct {
    const char* series;
    double want;
  } rows[] = {
      {"ferrowick_udp_datagrams_received_total{type=\"PUSH_DATA\"}", 3},
      {"ferrowick_udp_datagrams_received_total{type=\"PULL_DATA\"}", 1},
      {"ferrowick_udp_datagrams_received_total{type=\"TX_ACK\"}", 4},
      {"ferrowick_uplinks_received_total", 4 + 60 + 5},
      {"ferrowick_uplinks_dropped_total{reason=\"crc\"}", 3},
      {"ferrowick_uplinks_dropped_total{reason=\"rate_limit\"}", 5},
      {"ferrowick_uplinks_dropped_total{reason=\"queue_full\"}", 0},
      {"ferrowick_uplinks_forwarded_total", forwarded},
      {"ferrowick_downlinks_received_total", 4},
      {"ferrowick_downlinks_sent_total", static_cast<double>(pullResps)},
      {"ferrowick_tx_acks_total{error=\"TOO_LATE\"}", static_cast<double>(tooLate)},
      {"ferrowick_tx_acks_total{error=\"NONE\"}", 4.0 - tooLate},
      {"ferrowick_gateways", 2},
      {"ferrowick_gateways_subscribed", 1},
      {"ferrowick_router_streams{kind=\"downlink\",state=\"open\"}", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.series);
    EXPECT_EQ(SampleIn(m, r.series), r.want) << m;
  }
  EXPECT_EQ(uplinkEvents(), static_cast<size_t>(forwarded));

  // Three-byte frames at SF7BW125 4/5 with CRC: 30.976 ms on air each.
  constexpr double frameAir = 0.030976;
  EXPECT_NEAR(SampleIn(m, "ferrowick_airtime_seconds_total{direction=\"uplink\"}").value_or(0), 69 * frameAir, 1e-9);
  EXPECT_GT(SampleIn(m, "ferrowick_airtime_seconds_total{direction=\"downlink\"}").value_or(0), 0);

  // The same traffic per gateway, as /gateways shows it.
  using nlohmann::json;
  auto gateway = [&](const char* eui) {
    return json::parse(Fetch("http://" + bridge.metricsAddr + "/gateways?eui=" + eui).body);
  };
  json ga = gateway("0a0000000000000a"), gb = gateway("0b0000000000000b");
  EXPECT_TRUE(ga["address"].get<std::string>().starts_with("127.0.0.1:")) << ga;
  EXPECT_EQ(ga["protocol_version"], 2);
  EXPECT_FALSE(ga["last_pull_data"].is_null());
  EXPECT_EQ(ga["uplinks"]["received"], 4);
  EXPECT_EQ(ga["downlinks"]["sent"], pullResps);
  EXPECT_EQ(ga["downlinks"]["acknowledged"], 4 - tooLate);
  EXPECT_EQ(ga["downlinks"]["failed"], json({{"TOO_LATE", tooLate}}));
  EXPECT_GT(ga["airtime"]["downlink"]["last_minute_seconds"].get<double>(), 0);
  EXPECT_FALSE(ga["gateway_id"].is_null());
  EXPECT_EQ(ga["session"]["subscribed"], true);
  EXPECT_EQ(ga["session"]["uplinks_queued"], 4);
  // B sent no PULL_DATA: no downlink address, no subscription.
  EXPECT_EQ(gb["address"], "");
  EXPECT_TRUE(gb["push_address"].get<std::string>().starts_with("127.0.0.2:")) << gb;
  EXPECT_EQ(gb["uplinks"]["received"], 65);
  EXPECT_EQ(gb["uplinks"]["refused"], json({{"crc", 3}}));
  EXPECT_NEAR(gb["airtime"]["uplink"]["total_seconds"].get<double>(), 65 * frameAir, 1e-9);
  EXPECT_NEAR(gb["airtime"]["uplink"]["last_hour_seconds"].get<double>(), 65 * frameAir, 1e-9);
  EXPECT_EQ(gb["session"]["subscribed"], false);
  EXPECT_EQ(gb["session"]["uplinks_queued"], 60);
  EXPECT_EQ(gb["session"]["uplinks_rate_limited"], 5);
  EXPECT_EQ(json::parse(Fetch("http://" + bridge.metricsAddr + "/gateways").body).size(), 2u);
}

}  // namespace
}  // namespace ferrowick::ops::testing
