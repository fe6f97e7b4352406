#include "ops/backend_metrics.h"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/thethingsnetwork/counters.h"
#include "gateway/counters.h"
#include "tests/support/ops_support.h"

namespace ferrowick::ops {
namespace {

TEST(BackendMetrics, EveryCounterUnderItsNameAndLabels) {
  gateway::Counters g;
  thethingsnetwork::Counters t;
  Registry r;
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
    std::string line = std::string("\n") + row.series + " ";
    size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(std::stod(text.substr(at + line.size())), row.value);
  }
  // Each family once, with both sides' drops in one block.
  EXPECT_EQ(text.find("# TYPE ferrowick_uplinks_dropped_total"),
            text.rfind("# TYPE ferrowick_uplinks_dropped_total"));

  std::string path = ::testing::TempDir() + "/backend-metrics.txt";
  std::ofstream(path) << text;
  auto check = testing::RunShell("promtool check metrics < " + path);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

}  // namespace
}  // namespace ferrowick::ops
