/*
 * Runs the gateway simulator against a real bridge backend in the same process, over loopback UDP,
 * and checks the summary of each run against what the bridge saw. Bridge owns the backend and the
 * threads that empty its queues; Lines collects log output for the tests that install it as the
 * sink. Each run is built from a Config holding the address the backend actually bound. Where the
 * bridge records something only after acknowledging it, the tests poll for that state instead of
 * reading it once.
 */
#include "tools/gwsim/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.h"
#include "tests/support/test_lines.h"
#include "gateway/backend.h"

namespace ferrowick::gwsim {
namespace {

using namespace std::chrono_literals;

class Lines : public ::ferrowick::testing::SinkLines {
 public:
  bool WaitFor(std::string_view part) { return WaitCount(1, Contains(std::string(part))); }
};

// A bridge whose hand-overs are drained, counting what comes out.
struct Bridge {
  // Port 0 lets the system pick a free port, which the tests read back through LocalAddr. One
  // thread drains each frame shard and one more drains the statistics.
  explicit Bridge(gateway::Callback onNew = nullptr, gateway::Backend::Options options = {}) {
    auto r = gateway::Backend::NewBackend("127.0.0.1:0", std::move(onNew), nullptr, std::move(options));
    EXPECT_TRUE(r);
    b = std::move(*r);
    for (size_t i = 0; i < b->FrameShards(); i++)
      drain.emplace_back([this, i] {
        std::vector<gw::RXPacketBytes> batch;
        // Clearing the batch after each round keeps frames from being counted twice. The loop ends
        // when TakeBatch returns false, which the destructor brings about by closing the queue.
        for (; b->Frames(i).TakeBatch(batch, 64); batch.clear()) frames += static_cast<int>(batch.size());
      });
    drain.emplace_back([this] {
      std::vector<gw::GatewayStatsPacket> batch;
      for (; b->Stats().TakeBatch(batch, 64); batch.clear()) {
        std::lock_guard l(mu);
        for (const auto& s : batch) statMACs.insert(s.MAC);
      }
    });
  }
  // Every queue is closed before the first join, because a drain thread leaves its loop only once
  // its queue is closed. Joining in the body keeps the backend, the mutex and the set alive until
  // no thread uses them.
  ~Bridge() {
    for (size_t i = 0; i < b->FrameShards(); i++) b->Frames(i).Close();
    b->Stats().Close();
    for (auto& t : drain) t.join();
  }
  std::unique_ptr<gateway::Backend> b;
  std::vector<std::thread> drain;
  // Atomic because the drain threads of all shards add to it.
  std::atomic<int> frames{0};
  std::mutex mu;
  // Guarded by mu. As a set it counts a gateway once, however many statistics it sends.
  std::set<lorawan::EUI64> statMACs;
};

// Whether it sleeps or polls for its answers, nothing is missed.
TEST(Simulator, EveryDatagramAnsweredAndCounted) {
  Lines lines;
  log::SetSink(&lines);
  for (bool spin : {false, true}) {
    SCOPED_TRACE(spin ? "polling" : "sleeping");
    Bridge bridge;
    Config c;
    c.spin = spin;
    c.bridge = bridge.b->LocalAddr().String();
    c.gateways = 3;
    c.rate = 0;  // closed loop
    c.window = 2;
    c.count = 30;
    c.statInterval = 10s;
    c.linger = 10s;  // ends as soon as everything is answered
    auto s = gwsim::Run(c);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->pushSent, 33u);  // 30 with frames, one stat per gateway
    EXPECT_EQ(s->pullSent, 3u);
    // The 33 PUSH_DATA and 3 PULL_DATA datagrams together.
    EXPECT_EQ(s->sent, 36u);
    EXPECT_EQ(s->pushAcks, 33u);
    EXPECT_EQ(s->pullAcks, 3u);
    EXPECT_GT(s->p50.count(), 0);
    EXPECT_LE(s->p50, s->p99);
    EXPECT_LE(s->p99, s->max + 1us);  // bucket middles may pass the exact maximum
    EXPECT_NE(s->Table().find("PUSH_ACK received            33\n"), std::string::npos) << s->Table();
    // Acknowledgements leave before the records are handed on.
    size_t distinct = 0;
    // Polls for about five seconds at the least before giving up. The lock is released before each
    // sleep so that the statistics thread can insert.
    for (int i = 0; i < 5000 && distinct < 3; i++) {
      {
        std::lock_guard l(bridge.mu);
        distinct = bridge.statMACs.size();
      }
      if (distinct < 3) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(distinct, 3u) << "distinct gateway identifiers";
  }
  log::SetSink(nullptr);
}

TEST(Simulator, AnswersPullRespWithTXACK) {
  Lines lines;
  log::SetSink(&lines);
  {
    // Holds Send back until the bridge has reported the gateway through its callback.
    std::latch pulled(1);
    Bridge bridge([&](const lorawan::EUI64&) {
      pulled.count_down();
      return Error{};
    });
    Config c;
    c.bridge = bridge.b->LocalAddr().String();
    c.rate = 1;
    c.statInterval = 0s;
    c.duration = 60s;  // ended by the stop request below
    c.linger = 0s;
    c.txAckError = "TOO_LATE";
    // Must name the same gateway as the MAC of the downlink below: the highest byte, 01, is
    // bytes[0].
    c.firstEUI = 0x0102030405060708;
    std::stop_source stop;
    // Starts as an error, so the check after the join passes only if the run stored a summary. The
    // simulator thread writes it, and the test reads it only after joining.
    Result<Summary> s = Unexpected(Error::New("not run"));
    std::thread sim([&] { s = gwsim::Run(c, stop.get_token()); });
    pulled.wait();
    gw::TXPacketBytes tx;
    tx.TXInfo.MAC = lorawan::EUI64{{1, 2, 3, 4, 5, 6, 7, 8}};
    tx.TXInfo.Frequency = 869525000;
    tx.TXInfo.CodeRate = "4/5";
    tx.TXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
    tx.PHYPayload = {1, 2, 3};
    ASSERT_FALSE(bridge.b->Send(tx));
    // Waiting for the bridge to log the acknowledgement before stopping keeps the run from ending
    // with the TX_ACK still unsent.
    EXPECT_TRUE(lines.WaitFor("level=error msg=\"gateway: tx ack received\" error=\"TOO_LATE\" mac=0102030405060708"));
    stop.request_stop();
    sim.join();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->pullResps, 1u);
    EXPECT_EQ(s->txAckSent, 1u);
  }
  // The block above has already destroyed the bridge, so its threads are joined before the sink is
  // taken away and lines goes out of scope.
  log::SetSink(nullptr);
}

// Gateways take the source addresses in turn, so that the bridge admits
// each address's share against that address's own allowance.
TEST(Simulator, SpreadsGatewaysOverLoopbackSources) {
  Lines lines;
  log::SetSink(&lines);
  {
    Bridge bridge;
    Config c;
    c.bridge = bridge.b->LocalAddr().String();
    c.gateways = 7;
    c.sources = 3;
    c.source = "127.0.0.2";
    c.rate = 0;
    c.window = 1;
    c.count = 7;
    c.statInterval = 0s;
    c.linger = 10s;  // ends as soon as everything is answered
    c.pullInterval = 0s;  // a count-bounded run may end before a late gateway's first keep-alive
    // The last byte is zero, so the last bytes of the seven identifiers run from 0 to 6 and equal
    // the gateway's index.
    c.firstEUI = 0x0102030405060700;
    auto s = gwsim::Run(c);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->pushAcks, 7u);
    std::vector<gw::GatewayUDPView> views;
    // Acknowledgements leave before the views are updated.
    for (int i = 0; i < 5000; i++) {
      views = bridge.b->Gateways();
      if (views.size() == 7 &&
          std::all_of(views.begin(), views.end(), [](const auto& v) { return !v.PushAddress.empty(); }))
        break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(views.size(), 7u);
    std::set<std::string> addresses;
    for (const auto& v : views) {
      SCOPED_TRACE(v.MAC.String());
      // Gateway 5 gives 2 + 5 % 3 = 4, so it must send from 127.0.0.4. The closing colon keeps a
      // longer last number from matching as a prefix.
      const std::string ip = "127.0.0." + std::to_string(2 + (v.MAC.bytes[7] % 3)) + ":";
      EXPECT_TRUE(v.PushAddress.starts_with(ip)) << v.PushAddress;
      // Cuts off the port, so that gateways sharing a source address collapse into one entry.
      addresses.insert(v.PushAddress.substr(0, v.PushAddress.rfind(':')));
    }
    EXPECT_EQ(addresses, (std::set<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  }
  log::SetSink(nullptr);
}

// What the sources are for: a bridge that admits three new gateways per
// address lets in a fleet of six only from two addresses.
TEST(Simulator, AFleetBeyondOneAddresssAllowanceGetsInFromSeveral) {
  Lines lines;
  log::SetSink(&lines);
  for (size_t sources : {1, 2}) {
    SCOPED_TRACE(sources);
    gateway::Backend::Options o;
    o.admission.burst = 3;
    // Nothing is refilled during the run, so each address stays at its burst of three. The bridge
    // is new in each round and starts with full allowances.
    o.admission.perMinute = 0;
    Bridge bridge(nullptr, o);
    Config c;
    c.bridge = bridge.b->LocalAddr().String();
    c.gateways = 6;
    c.sources = sources;
    c.rate = 0;
    c.window = 1;
    c.count = 6;
    c.statInterval = 0s;
    c.pullInterval = 0s;
    c.linger = 300ms;  // the refused gateways' datagrams are never answered
    auto s = gwsim::Run(c);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->pushSent, 6u);
    // One source gets 3 of the 6 gateways answered; two sources carry three gateways each, so all
    // 6 are.
    EXPECT_EQ(s->pushAcks, 3 * sources);
  }
  log::SetSink(nullptr);
}

// Each configuration departs from the defaults in the one respect its name gives, and Run must
// return an error instead of starting.
TEST(Simulator, RefusesUnboundedRuns) {
  struct Case {
    const char* name;
    Config c;
  };
  Config zeroGateways, noDuration, tooLong, badWindow, badAddr;
  zeroGateways.gateways = 0;
  noDuration.duration = 0s;
  tooLong.duration = 25h;
  // Rate 0 selects the closed loop, the mode in which the window governs sending.
  badWindow.rate = 0;
  badWindow.window = 0;
  // Has no port.
  badAddr.bridge = "127.0.0.1";
  Config noSources, tooManySources, sourcesOverIPv6, sourcesPastLoopback, sourcesNotLoopback;
  noSources.sources = 0;
  tooManySources.sources = 65537;
  sourcesOverIPv6.bridge = "[::1]:1700";
  sourcesOverIPv6.sources = 2;
  sourcesPastLoopback.source = "127.255.255.255";
  sourcesPastLoopback.sources = 2;
  sourcesNotLoopback.source = "192.0.2.1";
  sourcesNotLoopback.sources = 2;
  for (const auto& c : {Case{"gateways", zeroGateways}, Case{"no duration", noDuration}, Case{"too long", tooLong},
                        Case{"window", badWindow}, Case{"address", badAddr}, Case{"no sources", noSources},
                        Case{"too many sources", tooManySources}, Case{"sources over IPv6", sourcesOverIPv6},
                        Case{"sources past 127.255.255.255", sourcesPastLoopback},
                        Case{"sources outside loopback", sourcesNotLoopback}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(gwsim::Run(c.c));
  }
}

}  // namespace
}  // namespace ferrowick::gwsim
