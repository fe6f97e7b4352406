#include "backend/thethingsnetwork/backend.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <sys/socket.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/holding_router.h"
#include "tests/support/rotating_router.h"
#include "tests/support/ttn_support.h"
#include "backend/thethingsnetwork/util.h"
#include "tests/support/ttn_services.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

lorawan::EUI64 eui(uint8_t last) {
  lorawan::EUI64 m;
  m.bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, last};
  return m;
}

gw::RXPacketBytes frame(const lorawan::EUI64& mac, uint8_t marker = 0) {
  gw::RXPacketBytes f;
  f.RXInfo.MAC = mac;
  f.RXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
  f.RXInfo.CodeRate = "4/5";
  f.PHYPayload = {0x40, marker};
  return f;
}

class BackendTest : public ::testing::Test {
 protected:
  void StartNet(ServicesConfig c = {}) {
    c.out = [this](const std::string& l) { events.Add(l); };
    auto n = StartServices(std::move(c));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    net = std::move(*n);
  }

  std::unique_ptr<Backend> Connect(std::string_view discovery = "", std::string router = "") {
    Backend::Options o;
    o.clock = &clock;
    o.dialRetries = 0;
    auto b = Backend::NewBackend(discovery, router.empty() ? net->RouterAddr() : router, o);
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }

  // Uplink events of one gateway ID.
  std::function<bool(const std::string&)> uplinkOf(const std::string& id) {
    return Events::Is("uplink", [id](const Json& j) { return j["id"] == id; });
  }

  // How often the router got each payload of the gateway's uplinks.
  std::map<std::string, int> payloadsOf(const std::string& id) {
    std::map<std::string, int> seen;
    for (const auto& j : events.Of("uplink"))
      if (j["id"] == id) seen[j["message"]["payload"].get<std::string>()]++;
    return seen;
  }

  // Takes a downlink from the backend, waiting at most kWait.
  std::optional<gw::TXPacketBytes> take(Backend& b) {
    auto f = std::async(std::launch::async, [&] { return b.TXPacketChan().Take(); });
    if (f.wait_for(kWait) != std::future_status::ready) {
      b.TXPacketChan().Close();  // unblocks the taker
      return std::nullopt;
    }
    return f.get();
  }

  LogCapture logs;
  FakeClock clock;
  Events events;
  std::unique_ptr<Services> net;
};

TEST_F(BackendTest, DialsRouterDirectlyWithoutDiscovery) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_TRUE(events.Of("discovery").empty());
  for (const char* msg : {"backend/thethingsnetwork: connecting to router...",
                          "backend/thethingsnetwork: connected to router",
                          "Could not connect to gRPC server with TLS, reconnecting without it..."}) {
    EXPECT_EQ(logs.Count(LogCapture::Has(msg)), 1u) << msg;
  }
  EXPECT_EQ(logs.Count(LogCapture::Has("discovery server")), 0u);
}

TEST_F(BackendTest, FindsRouterThroughDiscovery) {
  StartNet();
  auto b = Connect(net->DiscoveryAddr(), "dev");
  ASSERT_TRUE(b);
  auto d = events.Of("discovery");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["metadata"]["service-name"], "ferrowick");
  EXPECT_EQ(d[0]["metadata"]["id"], getID());
  EXPECT_EQ(d[0]["metadata"]["token"], "");
  EXPECT_EQ(d[0]["metadata"]["net-address"], "");
  EXPECT_EQ(d[0]["request"]["id"], "dev");
  EXPECT_EQ(d[0]["request"]["service_name"], "router");
  EXPECT_EQ(logs.Count(LogCapture::Has("getting router from discovery server")), 1u);
  EXPECT_EQ(logs.Count(LogCapture::Has("connected to router")), 1u);
}

TEST_F(BackendTest, FailedDiscoveryLookupIsReturned) {
  StartNet();
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  auto b = Backend::NewBackend(net->DiscoveryAddr(), "elsewhere", o);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Text().find("no router with id elsewhere"), std::string_view::npos)
      << b.error().Text();
  EXPECT_EQ(logs.Count(LogCapture::Has("connecting to router...")), 0u);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // no tick loop was started
}

TEST_F(BackendTest, CredentialsPresentedToRouter) {
  ServicesConfig c;
  c.gateways = {
      {.id = "gw-bearer", .token = "given", .accessToken = "from-account"},
      {.id = "gw-key", .token = ""},  // replies without a token
  };
  StartNet(c);
  struct Case {
    const char* name;
    bool account;
    std::string id, key, token;  // AddGateway, when id is set
    std::string wantID, wantToken, wantAuth;  // wantAuth: the account lookup's scheme
  } cases[] = {
      {"no configuration, no account", false, "", "", "", "eui-0102030405060701", "token", ""},
      {"configured without account", false, "my-gw", "k", "t", "my-gw", "t", ""},
      // The configured token is used at once, whatever the lookup will say.
      {"configured token used at once", true, "gw-bearer", "k", "given", "gw-bearer", "given",
       "bearer"},
      {"key only, reply without token", true, "gw-key", "k", "", "gw-key", "", "key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t accountBefore = events.Of("account").size();
    auto b = Connect();
    ASSERT_TRUE(b);
    if (c.account) {
      EXPECT_FALSE(b->SetAccount("http://" + net->AccountAddr(), "", ""));
    }
    if (!c.id.empty()) {
      Error err = b->AddGateway("0102030405060701", c.id, c.key, c.token);
      ASSERT_FALSE(err) << err.Text();
    }
    EXPECT_FALSE(b->PublishGatewayRX(eui(1), frame(eui(1))));
    ASSERT_TRUE(events.WaitCount(1, uplinkOf(c.wantID)));
    auto ups = events.Of("uplink");
    EXPECT_EQ(ups.back()["token"], TokenPrint(c.wantToken));
    if (c.wantAuth.empty()) {
      EXPECT_EQ(events.Of("account").size(), accountBefore);  // configured: no other lookup
    } else {
      ASSERT_TRUE(events.WaitCount(accountBefore + 1, Events::Is("account")));
      auto acc = events.Of("account");
      ASSERT_EQ(acc.size(), accountBefore + 1);
      EXPECT_EQ(acc.back()["auth"], c.wantAuth);
      EXPECT_EQ(acc.back()["path"], "/api/v2/gateways/" + c.id);
    }
    b->Close();
  }
  // No secret ever reached a log line.
  for (const auto& l : logs.All()) {
    for (const char* secret : {"from-account", "given"}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

// Each lookup carries its own credential: the configured gateway's token
// for its own lookup, the operator's client ID and secret for the others.
TEST_F(BackendTest, EachLookupCarriesItsOwnCredential) {
  ServicesConfig c;
  c.gateways = {{.id = "gw-bearer", .token = "tok-b", .accessToken = "tok-b"},
                {.id = "gw-key", .token = "", .key = "key-k"}};
  StartNet(c);
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SetAccount("http://" + net->AccountAddr(), "operator", "pw"));
  ASSERT_FALSE(b->AddGateway("0102030405060701", "gw-bearer", "", "tok-b"));
  ASSERT_FALSE(b->AddGateway("0102030405060702", "gw-key", "key-k", ""));
  ASSERT_TRUE(events.WaitCount(2, Events::Is("account")));
  for (uint8_t n : {3, 4}) EXPECT_FALSE(b->PublishGatewayRX(eui(n), frame(eui(n))));
  ASSERT_TRUE(events.WaitCount(4, Events::Is("account")));
  std::map<std::string, std::pair<std::string, std::string>> seen;  // path -> auth, principal
  for (const auto& a : events.Of("account")) seen[a["path"]] = {a["auth"], a["principal"]};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(seen["/api/v2/gateways/gw-bearer"], P("bearer", "gw-bearer"));
  EXPECT_EQ(seen["/api/v2/gateways/gw-key"], P("key", "gw-key"));
  EXPECT_EQ(seen["/api/v2/gateways/eui-0102030405060703"], P("basic", "operator"));
  EXPECT_EQ(seen["/api/v2/gateways/eui-0102030405060704"], P("basic", "operator"));
  b->Close();
}

// An account server that fails or never answers holds up nothing: the
// configured gateway keeps its ID and token, its lookup is retried with
// back-off, and the failure is a warning in full once, its retries counted
// into a summary at most once a minute.
TEST_F(BackendTest, FailingAccountServerKeepsConfiguredIdentity) {
  struct Case {
    const char* name;
    AccountBehaviour behaviour;
    const char* error;  // in the warning
  } cases[] = {
      {"HTTP 500", {.failStatus = 500}, "HTTP status 500"},
      {"never answers", {.neverAnswer = true}, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto warned = LogCapture::Has(
        "level=warning msg=\"backend/thethingsnetwork: could not get config for gateway\"");
    auto summary = LogCapture::Has("msg=\"backend/thethingsnetwork: account lookups failed, retrying with back-off\"");
    size_t warnedBefore = logs.Count(warned), uplinksBefore = events.Count(uplinkOf("my-gw"));
    size_t summariesBefore = logs.Count(summary);
    ServicesConfig lc;
    lc.accountBehaviour = c.behaviour;
    lc.gateways = {{.id = "my-gw", .token = "tok"}};
    StartNet(lc);
    Backend::Options o;
    o.clock = &clock;
    o.dialRetries = 0;
    o.lookupTimeout = 300ms;
    auto nb = Backend::NewBackend("", net->RouterAddr(), o);
    ASSERT_TRUE(nb.has_value());
    auto& b = *nb;
    EXPECT_FALSE(b->SetAccount("http://" + net->AccountAddr(), "operator", "pw"));
    ASSERT_FALSE(b->AddGateway("0102030405060701", "my-gw", "", "tok"));
    EXPECT_FALSE(b->PublishGatewayRX(eui(1), frame(eui(1))));
    ASSERT_TRUE(events.WaitCount(uplinksBefore + 1, uplinkOf("my-gw")));
    EXPECT_EQ(events.Of("uplink").back()["token"], TokenPrint("tok"));

    ASSERT_TRUE(logs.WaitCount(warnedBefore + 1, warned));
    auto last = logs.All();
    auto line = *std::find_if(last.rbegin(), last.rend(), warned);
    EXPECT_NE(line.find("GatewayID=my-gw"), std::string::npos) << line;
    EXPECT_NE(line.find(c.error), std::string::npos) << line;
    // Retried after the back-off (5 s, 10 s, ...), summarised at once and
    // then once a minute, never in full again.
    const Counter& failed = b->Counters().accountLookups[LookupResult::Error];
    for (int i = 0; i < 3; i++) {
      // The failure is in, so its retry timer is set.
      ASSERT_TRUE(eventually([&] { return failed.Value() >= static_cast<uint64_t>(i + 1); }));
      clock.Advance(std::chrono::seconds(5 << i));
      ASSERT_TRUE(eventually([&] { return failed.Value() >= static_cast<uint64_t>(i + 2); }));
    }
    EXPECT_EQ(logs.Count(warned), warnedBefore + 1);
    EXPECT_EQ(logs.Count(summary), summariesBefore + 1);
    clock.Advance(60s);
    ASSERT_TRUE(logs.WaitCount(summariesBefore + 2, summary));
    EXPECT_EQ(logs.Count(warned), warnedBefore + 1);
    for (const auto& l : logs.All()) {
      EXPECT_EQ(l.find("tok"), std::string::npos) << l;
      EXPECT_EQ(l.find("pw"), std::string::npos) << l;
    }
    b->Close();
    net.reset();
  }
}

TEST_F(BackendTest, RefreshTaskReplacesTokenAndCompletesStatus) {
  ServicesConfig c;
  c.gateways = {{.id = "eui-0102030405060701",
                 .token = "fresh",
                 .accessToken = "fresh",
                 .latitude = 48.5,
                 .longitude = 11.25,
                 .altitude = 520,
                 .brand = "Kerlink",
                 .model = "iBTS",
                 .description = "tower"}};
  StartNet(c);
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SetAccount("http://" + net->AccountAddr(), "client", "secret"));
  b->InjectBridge("ferrowick");
  b->InjectRTT(0);
  gw::GatewayStatsPacket stats;
  stats.MAC = eui(1);
  stats.RXPacketsReceived = 3;
  // The streams wait for the lookup: none opens with the placeholder token,
  // which this router would refuse.
  EXPECT_FALSE(b->PublishGatewayStats(eui(1), stats));
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("got config for gateway")));
  auto acc = events.Of("account");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_EQ(acc[0]["auth"], "basic");
  EXPECT_EQ(acc[0]["path"], "/api/v2/gateways/eui-0102030405060701");

  // Streams opened or reopened from now on present the new token.
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(1)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe", [](const Json& j) {
    return j["token"] == TokenPrint("fresh");
  })));
  EXPECT_FALSE(b->PublishGatewayStats(eui(1), stats));
  // The status published before the refresh may come first: when the
  // refusal breaks the stream under it, it is written again on the next.
  auto refreshed = Events::Is("status", [](const Json& j) { return j["message"].contains("platform"); });
  bool got = false;
  for (int i = 0; i < 100 && !got; i++) {
    clock.Advance(2s);  // lets the refused status stream reopen
    got = events.WaitCount(1, refreshed, std::chrono::milliseconds(100));
    // A stream learns of the refusal when it next writes; on a loaded
    // machine the refusal can arrive after the last write.
    if (!got && i % 10 == 9) {
      EXPECT_FALSE(b->PublishGatewayStats(eui(1), stats));
    }
  }
  ASSERT_TRUE(got);
  EXPECT_TRUE(events.Of("refused").empty());
  auto statuses = events.Of("status");
  auto st = *std::find_if(statuses.begin(), statuses.end(),
                          [](const Json& j) { return j["message"].contains("platform"); });
  EXPECT_EQ(st["token"], TokenPrint("fresh"));
  EXPECT_EQ(st["message"]["bridge"], "ferrowick");
  EXPECT_FALSE(st["message"].contains("rtt"));
  EXPECT_EQ(st["message"]["platform"], "Kerlink iBTS");
  EXPECT_EQ(st["message"]["description"], "tower");
  EXPECT_DOUBLE_EQ(st["message"]["gps"]["latitude"].get<double>(), 48.5);
  EXPECT_EQ(st["message"]["gps"]["altitude"], 520);
  for (const auto& l : logs.All()) {
    EXPECT_EQ(l.find("fresh"), std::string::npos) << l;
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
}

TEST_F(BackendTest, DownlinksReachTheTransmitQueue) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(2)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  // Subscribing created the session with its other streams too.
  EXPECT_FALSE(b->PublishGatewayRX(eui(2), frame(eui(2))));
  ASSERT_TRUE(events.WaitCount(1, uplinkOf("eui-0102030405060702")));

  auto sent = net->HandleInputLine(
      R"({"id":"eui-0102030405060702","message":{"payload":"AQ=="}})");  // not LoRaWAN
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1u);
  ASSERT_TRUE(net->HandleInputLine(R"({"id":"eui-0102030405060702","message":{
      "payload":"YAE=",
      "protocol_configuration":{"lorawan":{"modulation":"LORA","data_rate":"SF9BW125","coding_rate":"4/5"}},
      "gateway_configuration":{"timestamp":5000000,"frequency":"869525000","power":27,"polarization_inversion":true}}})")
                  .has_value());
  auto tx = take(*b);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->TXInfo.MAC, eui(2));
  EXPECT_EQ(tx->TXInfo.Timestamp, 5'000'000u);
  EXPECT_EQ(tx->TXInfo.Frequency, 869'525'000);
  EXPECT_EQ(tx->TXInfo.Power, 27);
  EXPECT_EQ(tx->TXInfo.DataRate, (band::DataRate{band::LoRaModulation, 9, 125, 0}));
  EXPECT_FALSE(tx->TXInfo.IPol.has_value());
  EXPECT_EQ(tx->PHYPayload, (std::vector<uint8_t>{0x60, 0x01}));
  EXPECT_EQ(logs.Count(LogCapture::Has(
                "level=error msg=\"backend/thethingsnetwork: received non-Lora message\" "
                "gateway=0102030405060702")),
            1u);
  EXPECT_EQ(logs.Count(LogCapture::Has("msg=\"backend/thethingsnetwork: message received\" "
                                       "gateway=0102030405060702")),
            2u);
  b->Close();
}

TEST_F(BackendTest, SubscribeUnsubscribeSubscribeAgain) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  // Nothing to close yet: no session, then a session never subscribed.
  EXPECT_FALSE(b->UnSubscribeGatewayTX(eui(3)));
  EXPECT_FALSE(b->PublishGatewayRX(eui(3), frame(eui(3))));
  EXPECT_FALSE(b->UnSubscribeGatewayTX(eui(3)));

  EXPECT_FALSE(b->SubscribeGatewayTX(eui(3)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  EXPECT_FALSE(b->UnSubscribeGatewayTX(eui(3)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("unsubscribe")));
  EXPECT_FALSE(b->UnSubscribeGatewayTX(eui(3)));  // closing again does no harm
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(3)));
  ASSERT_TRUE(events.WaitCount(2, Events::Is("subscribe")));

  const char* down = R"({"id":"eui-0102030405060703","message":{"payload":"AQ==",
      "protocol_configuration":{"lorawan":{"modulation":"FSK","bit_rate":50000}},
      "gateway_configuration":{"frequency":"868800000"}}})";
  auto sent = net->HandleInputLine(down);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1u);  // only the second subscription is open
  auto tx = take(*b);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->TXInfo.DataRate, (band::DataRate{band::FSKModulation, 0, 0, 50000}));
  EXPECT_EQ(events.Of("unsubscribe").size(), 1u);
  b->Close();
  EXPECT_TRUE(events.WaitCount(2, Events::Is("unsubscribe")));
}

TEST_F(BackendTest, SubscribingTwiceKeepsOneStream) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(8)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(8)));
  ASSERT_TRUE(events.WaitCount(2, Events::Is("subscribe")));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("unsubscribe")));
  auto sent = net->HandleInputLine(R"({"id":"eui-0102030405060708","message":{}})");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1u);  // the router would otherwise send it twice
  b->Close();
}

TEST_F(BackendTest, RateLimit) {
  StartNet();
  struct Case {
    const char* name;
    double limit;
    int framesBeforeTick;
    bool passesAfterTick;
  } cases[] = {
      {"no limit", 0, 60, true},
      {"rate equal to the limit passes", 10, 50, true},
      {"rate above the limit drops", 10, 60, false},
  };
  uint8_t last = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Connect();
    ASSERT_TRUE(b);
    b->SetRxRateLimit(c.limit);
    auto mac = eui(++last);
    auto up = uplinkOf("eui-" + mac.String());
    // Before the first tick of a session its rate is 0: nothing is dropped.
    for (int i = 0; i < c.framesBeforeTick; i += 5) {
      for (int k = 0; k < 5; k++) EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac)));
      ASSERT_TRUE(events.WaitCount(i + 5, up));  // stays within the queue of 10
    }
    clock.Advance(5s);  // first tick: frames / 5 s, unsmoothed
    EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, 1)));
    if (c.passesAfterTick) {
      ASSERT_TRUE(events.WaitCount(c.framesBeforeTick + 1, up));
    } else {
      // 12/s falls under 10/s on the fourth tick; the frames in between are
      // dropped. The last one arriving proves the earlier ones did not, as
      // they share one stream.
      for (int t = 0; t < 2; t++) {
        clock.Advance(5s);
        EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, 1)));
      }
      clock.Advance(5s);
      EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, 2)));
      ASSERT_TRUE(events.WaitCount(c.framesBeforeTick + 1, up));
      auto ups = events.Of("uplink");
      EXPECT_EQ(ups.back()["message"]["payload"], "QAI=");  // marker 2
      EXPECT_EQ(events.Count(up), static_cast<size_t>(c.framesBeforeTick + 1));
    }
    b->Close();
  }
}

TEST_F(BackendTest, StatusCarriesInjectedValues) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  b->InjectBridge("ferrowick");
  b->InjectRegion("EU_863_870");
  b->InjectRTT(42);
  gw::GatewayStatsPacket stats;
  stats.MAC = eui(4);
  stats.RXPacketsReceived = 5;
  stats.RXPacketsReceivedOK = 4;
  stats.TXPacketsEmitted = 9;
  stats.IP = {"192.0.2.1"};
  EXPECT_FALSE(b->PublishGatewayStats(eui(4), stats));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("status")));
  auto m = events.Of("status").front()["message"];
  EXPECT_EQ(m["bridge"], "ferrowick");
  EXPECT_EQ(m["region"], "EU_863_870");
  EXPECT_EQ(m["rtt"], 42);
  EXPECT_EQ(m["rx_in"], 5);
  EXPECT_EQ(m["rx_ok"], 4);
  EXPECT_FALSE(m.contains("tx_in"));
  EXPECT_FALSE(m.contains("gps"));
  EXPECT_EQ(m["ip"], Json::array({"192.0.2.1"}));
  b->Close();
}

// A gateway's uplink stream that the router has stopped serving is
// cancelled by the tick once its queue has aged out, said once with a
// count, and reopened for what the gateway sends next.
TEST_F(BackendTest, TickReopensAStalledUplinkStream) {
  HoldingRouter router;
  ASSERT_FALSE(router.Addr().empty());
  auto b = Connect("", router.Addr());
  ASSERT_TRUE(b);
  gw::RXPacketBytes big = frame(eui(5));
  big.PHYPayload.assign(1000, 0x40);  // 200 of them fill the held call's window
  for (int i = 0; i < 200; i++) EXPECT_FALSE(b->PublishGatewayRX(eui(5), big));
  ASSERT_TRUE(WaitUntilHeld(b->Counters().uplinksWritten));
  clock.Advance(30s);
  EXPECT_EQ(logs.Count(LogCapture::Has("router streams stalled")), 0u);
  clock.Advance(5s);
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router streams stalled")));
  EXPECT_EQ(logs.Count(LogCapture::Has("stalled=1")), 1u);
  for (int i = 0; i < 40 && router.Read().empty(); i++) {
    EXPECT_FALSE(b->PublishGatewayRX(eui(5), frame(eui(5), 9)));
    clock.Advance(10s);
    for (int k = 0; k < 25 && router.Read().empty(); k++) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(router.Read().empty());
  EXPECT_EQ(router.Read()[0], std::string("\x40\x09", 2));
  EXPECT_EQ(logs.Count(LogCapture::Has("router streams stalled")), 1u);
  b->Close();
}

// The operator's view of a session's streams while the router holds the
// uplink stream's writes back: what waits behind them grows and ages with
// the monotonic clock; what was written is held unconfirmed, none of it
// forwarded; the stream is still open.
TEST_F(BackendTest, SessionViewShowsTheQueueGrowingWhileTheRouterHoldsBack) {
  HoldingRouter router;
  ASSERT_FALSE(router.Addr().empty());
  auto b = Connect("", router.Addr());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->GatewaySession(eui(5)).has_value());
  gw::RXPacketBytes big = frame(eui(5));
  big.PHYPayload.assign(1000, 0x40);  // 200 of them fill the held call's window
  {
    // Looked at all the while the uplinks are queued and written.
    std::atomic<bool> done{false};
    std::thread looker([&] {
      for (int i = 0; i < 100'000 && !done.load(); i++) (void)b->GatewaySession(eui(5));
    });
    for (int i = 0; i < 200; i++) EXPECT_FALSE(b->PublishGatewayRX(eui(5), big));
    const bool held = WaitUntilHeld(b->Counters().uplinksWritten);
    done = true;
    looker.join();
    ASSERT_TRUE(held);
  }
  const uint64_t written = b->Counters().uplinksWritten.Value();
  auto before = b->GatewaySession(eui(5));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Uplink.State, "open");
  EXPECT_EQ(before->UplinksQueued, 200u);
  EXPECT_EQ(before->UplinksWritten, written);
  EXPECT_EQ(before->UplinksForwarded, 0u);
  EXPECT_EQ(before->Uplink.Unconfirmed, written);
  // Every uplink is either written and held, or waiting (the write the
  // router holds back among them).
  EXPECT_EQ(before->Uplink.Queued + before->Uplink.Unconfirmed, 200u);
  EXPECT_GT(before->Uplink.Queued, 0u);
  ASSERT_TRUE(before->Uplink.OldestAge.has_value());
  EXPECT_FALSE(before->Downlink.has_value());

  clock.Advance(10s);
  for (int i = 0; i < 5; i++) EXPECT_FALSE(b->PublishGatewayRX(eui(5), big));
  clock.StepWall(-1h);  // ages are monotonic
  clock.Advance(10s);
  auto after = b->GatewaySession(eui(5));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Uplink.State, "open");
  EXPECT_EQ(after->Uplink.Queued, before->Uplink.Queued + 5);
  EXPECT_EQ(after->Uplink.OldestAge, *before->Uplink.OldestAge + 20s);
  EXPECT_EQ(after->UplinksWritten, written);
  EXPECT_EQ(after->UplinksForwarded, 0u);
  b->Close();
}

// What a session wrote is counted forwarded once its connection has been
// seen alive for the confirmation time after the write; a router that goes
// away takes every stream of the session out of "open".
TEST_F(BackendTest, SessionViewFollowsConfirmationAndTheRouterGoingAway) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(6)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  EXPECT_FALSE(b->PublishGatewayRX(eui(6), frame(eui(6))));
  gw::GatewayStatsPacket stats;
  stats.MAC = eui(6);
  EXPECT_FALSE(b->PublishGatewayStats(eui(6), stats));
  ASSERT_TRUE(events.WaitCount(1, uplinkOf("eui-0102030405060706")));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("status")));
  std::optional<gw::GatewayTTNView> v;
  ASSERT_TRUE(eventually([&] {
    v = b->GatewaySession(eui(6));
    return v && v->UplinksWritten == 1 && v->StatusWritten == 1 && v->Downlink &&
           v->Downlink->State == "open";
  }));
  EXPECT_EQ(v->Uplink.State, "open");
  EXPECT_EQ(v->Status.State, "open");
  EXPECT_EQ(v->Uplink.Queued, 0u);
  EXPECT_FALSE(v->Uplink.OldestAge.has_value());
  EXPECT_EQ(v->Uplink.Unconfirmed, 1u);
  EXPECT_EQ(v->UplinksForwarded, 0u);
  EXPECT_EQ(v->Downlink->Queued, 0u);
  // Three downlinks nobody takes: the dispatcher holds the first, two wait.
  const char* down = R"({"id":"eui-0102030405060706","message":{"payload":"YAE=",
      "protocol_configuration":{"lorawan":{"modulation":"LORA","data_rate":"SF9BW125","coding_rate":"4/5"}},
      "gateway_configuration":{"timestamp":5000000,"frequency":"869525000","power":14}}})";
  for (int i = 0; i < 3; i++) ASSERT_TRUE(net->HandleInputLine(down).has_value());
  ASSERT_TRUE(eventually([&] {
    v = b->GatewaySession(eui(6));
    return v && v->Downlink && v->Downlink->Queued == 2;
  }));

  clock.Advance(25s);  // the tick confirms what is due
  v = b->GatewaySession(eui(6));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->UplinksForwarded, 1u);
  EXPECT_EQ(v->StatusForwarded, 1u);
  EXPECT_EQ(v->Uplink.Unconfirmed, 0u);
  EXPECT_EQ(v->Status.Unconfirmed, 0u);
  EXPECT_EQ(v->Downlink->OldestAge, std::optional<Duration>(25s));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(take(*b).has_value());
  v = b->GatewaySession(eui(6));
  EXPECT_EQ(v->Downlink->Queued, 0u);
  EXPECT_FALSE(v->Downlink->OldestAge.has_value());

  net->Shutdown();
  // The idle send streams learn of the loss only at their next write: they
  // show the connection lost meanwhile; the subscription fails at once and
  // reopens, to wait for the next connection.
  ASSERT_TRUE(eventually([&] {
    v = b->GatewaySession(eui(6));
    return v && v->Uplink.State == "connection lost" && v->Status.State == "connection lost" &&
           v->Downlink && v->Downlink->State == "opening";
  })) << (v ? v->Uplink.State + " " + v->Status.State : "no session");
  // A write still taken by the dying connection leaves it to the tick,
  // which ends a call on a lost connection that holds something unconfirmed.
  EXPECT_FALSE(b->PublishGatewayRX(eui(6), frame(eui(6), 1)));
  bool backingOff = false;
  for (int i = 0; i < 20 && !backingOff; i++) {
    if (i) clock.Advance(5s);
    for (int k = 0; k < 25 && !backingOff; k++) {
      v = b->GatewaySession(eui(6));
      backingOff = v && v->Uplink.State == "backing off";
      if (!backingOff) std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(backingOff) << (v ? v->Uplink.State : "no session");
  // Back in line for the next call, and not forwarded.
  EXPECT_EQ(v->Uplink.Queued, 1u);
  EXPECT_EQ(v->UplinksForwarded, 1u);
  EXPECT_TRUE(v->Subscribed);
  b->Close();
}

TEST_F(BackendTest, CloseWithRouterUnreachable) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(5)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  net->Shutdown();
  // Every stream now fails and waits for its back-off timer.
  // The uplink stream notices the lost router when it writes; on a loaded
  // machine a write can still be taken before the loss is known.
  bool bothFailed = false;
  for (int i = 0; i < 20 && !bothFailed; i++) {
    EXPECT_FALSE(b->PublishGatewayRX(eui(5), frame(eui(5))));
    bothFailed = logs.WaitCount(2, LogCapture::Has("router: stream failed, reopening"), std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(bothFailed);
  auto f = std::async(std::launch::async, [&] { b->Close(); });
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  size_t failures = logs.Count(LogCapture::Has("stream failed"));
  clock.Advance(300s);  // no timer of a closed stream reopens it
  EXPECT_EQ(logs.Count(LogCapture::Has("stream failed")), failures);
  // Publishing after Close is refused, not a crash.
  EXPECT_TRUE(b->PublishGatewayRX(eui(6), frame(eui(6))));
}

TEST_F(BackendTest, ConcurrentFirstUplinksMakeOneSession) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] { EXPECT_FALSE(b->PublishGatewayRX(eui(7), frame(eui(7)))); });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(events.WaitCount(8, uplinkOf("eui-0102030405060707")));
  // One session has one downlink stream, whatever raced to create it.
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(7)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  auto sent = net->HandleInputLine(R"({"id":"eui-0102030405060707","message":{}})");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1u);
  b->Close();
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The idle sweep reads monotonic time alone: a wall clock stepped an hour
// forward right after an uplink closes nothing, and one stepped an hour
// back keeps nothing beyond its 5 minutes.
TEST_F(BackendTest, WallClockStepsMoveNoIdleSweep) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->PublishGatewayRX(eui(1), frame(eui(1))));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("uplink")));
  clock.StepWall(1h);
  clock.Advance(10s);  // two ticks
  EXPECT_EQ(b->Counters().sessions.Value(), 1);
  clock.StepWall(-2h);
  clock.Advance(4min);
  EXPECT_EQ(b->Counters().sessions.Value(), 1);
  clock.Advance(70s);
  ASSERT_TRUE(eventually([&] { return b->Counters().sessions.Value() == 0; }));
  b->Close();
}

// A session without uplink, status or subscription for 5 minutes is closed:
// its streams end at the router and it no longer counts. A subscribed one
// stays however quiet it is.
TEST_F(BackendTest, IdleSessionsAreClosedSubscribedOnesStay) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  for (uint8_t n : {1, 2}) EXPECT_FALSE(b->PublishGatewayRX(eui(n), frame(eui(n))));
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(2)));
  ASSERT_TRUE(events.WaitCount(2, Events::Is("uplink")));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  EXPECT_EQ(b->Counters().sessions.Value(), 2);
  auto endOf = [](const std::string& id) {
    return Events::Is("uplink_end", [id](const Json& j) { return j["id"] == id; });
  };
  clock.Advance(4min);
  EXPECT_EQ(b->Counters().sessions.Value(), 2);  // not yet
  clock.Advance(70s);
  ASSERT_TRUE(events.WaitCount(1, endOf("eui-0102030405060701")));
  EXPECT_EQ(b->Counters().sessions.Value(), 1);
  EXPECT_EQ(b->Counters().subscribedGateways.Value(), 1);

  // Unsubscribed, it is idle from then on.
  EXPECT_FALSE(b->UnSubscribeGatewayTX(eui(2)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("unsubscribe")));
  clock.Advance(5min + 10s);
  ASSERT_TRUE(events.WaitCount(1, endOf("eui-0102030405060702")));
  EXPECT_EQ(b->Counters().sessions.Value(), 0);
  // A gateway that comes back gets a new session.
  EXPECT_FALSE(b->PublishGatewayRX(eui(1), frame(eui(1), 9)));
  ASSERT_TRUE(events.WaitCount(3, Events::Is("uplink")));
  EXPECT_EQ(b->Counters().sessions.Value(), 1);
  auto& up = b->Counters().streams[StreamKind::Uplink];
  ASSERT_TRUE(eventually([&] { return up[StreamGaugeState::Open].Value() == 1; }));
  b->Close();
  // Every stream gauge is back to zero.
  for (auto kind : {StreamKind::Uplink, StreamKind::Status, StreamKind::Downlink}) {
    for (auto state : {StreamGaugeState::Open, StreamGaugeState::Opening, StreamGaugeState::Backoff}) {
      EXPECT_EQ(b->Counters().streams[kind][state].Value(), 0);
    }
  }
  // After Close publishing says so, by the shared error value.
  EXPECT_EQ(b->PublishGatewayRX(eui(3), frame(eui(3))), ErrClosed);
  EXPECT_EQ(b->PublishGatewayStats(eui(1), gw::GatewayStatsPacket{}), ErrClosed);
}

TEST_F(BackendTest, GatewaysBeyondTheCapAreRefusedAndCounted) {
  StartNet();
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  o.maxGateways = 2;
  auto nb = Backend::NewBackend("", net->RouterAddr(), o);
  ASSERT_TRUE(nb.has_value());
  auto& b = *nb;
  for (uint8_t n : {1, 2, 3, 3}) EXPECT_FALSE(b->PublishGatewayRX(eui(n), frame(eui(n))));
  EXPECT_FALSE(b->PublishGatewayStats(eui(3), gw::GatewayStatsPacket{}));
  ASSERT_TRUE(events.WaitCount(2, Events::Is("uplink")));
  EXPECT_EQ(b->Counters().sessions.Value(), 2);
  EXPECT_EQ(b->Counters().uplinksDropped[DropReason::MaxGateways].Value(), 2u);
  EXPECT_EQ(b->Counters().statusDropped[DropReason::MaxGateways].Value(), 1u);
  clock.Advance(5s);  // the tick reports, once a minute at most
  auto warned = LogCapture::Has("level=warning msg=\"backend/thethingsnetwork: too many gateways");
  ASSERT_TRUE(logs.WaitCount(1, warned));
  EXPECT_EQ(logs.Count(LogCapture::Has("max_gateways=2 refused=3")), 1u);
  EXPECT_FALSE(b->PublishGatewayRX(eui(3), frame(eui(3))));
  clock.Advance(5s);
  EXPECT_EQ(logs.Count(warned), 1u);
  b->Close();
}

// A gateway above the limit keeps about the limit: the meter counts what it
// lets through, not what it drops. Sent: 11 frames/s for 5 minutes.
TEST_F(BackendTest, BusyGatewayKeepsAboutTheLimit) {
  StartNet();
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  o.queueAge = std::chrono::hours(1);  // the clock runs far ahead of the stream here
  auto nb = Backend::NewBackend("", net->RouterAddr(), o);
  ASSERT_TRUE(nb.has_value());
  auto& b = *nb;
  b->SetRxRateLimit(10);
  auto mac = eui(7);
  constexpr int kTicks = 60, kPerTick = 55;
  for (int t = 0; t < kTicks; t++) {
    for (int i = 0; i < kPerTick; i++) EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac)));
    clock.Advance(5s);
  }
  const uint64_t sent = kTicks * kPerTick;
  uint64_t dropped = b->Counters().uplinksDropped[DropReason::RateLimit].Value();
  uint64_t passed = sent - dropped;
  EXPECT_GT(passed, 0.9 * 10 * 5 * kTicks) << "dropped " << dropped;
  EXPECT_LT(passed, 1.05 * 10 * 5 * kTicks) << "dropped " << dropped;
  auto warned = LogCapture::Has("gateway above the uplink rate limit");
  EXPECT_GE(logs.Count(warned), 1u);
  EXPECT_LE(logs.Count(warned), 5u);  // 5 minutes: once a minute at most
  EXPECT_EQ(logs.Count(LogCapture::Has("gateway=0102030405060707")), logs.Count(warned));
  b->Close();
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork

namespace ferrowick::thethingsnetwork {
namespace {

using namespace testing_support;

// A new gateway's streams wait for its lookup, but never longer than one
// lookup may take, however many lookups are ahead of it.
TEST_F(BackendTest, HeldStreamsOpenAfterTheLookupTimeoutAtTheLatest) {
  ServicesConfig c;
  c.accountBehaviour.neverAnswer = true;
  StartNet(c);
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  o.lookupsAtOnce = 1;  // the second gateway's lookup waits for the first's
  o.lookupTimeout = 20s;
  auto nb = Backend::NewBackend("", net->RouterAddr(), o);
  ASSERT_TRUE(nb.has_value());
  auto& b = *nb;
  EXPECT_FALSE(b->SetAccount("http://" + net->AccountAddr(), "", ""));
  for (uint8_t n : {1, 2}) EXPECT_FALSE(b->PublishGatewayRX(eui(n), frame(eui(n))));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("account")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.Count(Events::Is("uplink")), 0u);  // held while the lookup is under way
  clock.Advance(20s);
  ASSERT_TRUE(events.WaitCount(2, Events::Is("uplink")));
  EXPECT_EQ(events.Count(Events::Is("account")), 1u);  // the second lookup has not even begun
  b->Close();
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork

namespace ferrowick::thethingsnetwork {
namespace {

using namespace testing_support;

// A router that goes away fails every gateway's streams at once: the
// operator gets one warning per stream kind and minute with the count, not
// one per stream.
TEST_F(BackendTest, RouterLossIsOneWarningPerStreamKind) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  for (uint8_t n : {1, 2, 3}) EXPECT_FALSE(b->SubscribeGatewayTX(eui(n)));
  ASSERT_TRUE(events.WaitCount(3, Events::Is("subscribe")));
  net->Shutdown();
  // The open subscriptions ended with their connection: each reopens at
  // once and waits for the next one.
  auto& subs = b->Counters().streams[StreamKind::Downlink][StreamGaugeState::Opening];
  ASSERT_TRUE(eventually([&] { return subs.Value() == 3; }));
  clock.Advance(5s);  // the tick reports
  auto warned = LogCapture::Has(
      "level=warning msg=\"backend/thethingsnetwork: router streams failed, reopening\"");
  ASSERT_TRUE(logs.WaitCount(1, warned));
  // One line for the three streams; their back-offs also end within the
  // 5 s, so reopenings that failed again may be in its count too.
  EXPECT_EQ(logs.Count(warned), 1u);
  EXPECT_EQ(logs.Count([](const std::string& l) {
              auto at = l.find(" failed=");
              return l.find("stream=Subscribe") != std::string::npos && at != std::string::npos &&
                     std::atoi(l.c_str() + at + 8) >= 3;
            }),
            1u);
  EXPECT_EQ(logs.Count(LogCapture::Has("level=warning msg=\"router: stream failed")), 0u);
  b->Close();
}


// Downlinks the gateway side has not taken by the end of Close's grace are
// discarded, counted and said in one warning; the one already being handed
// over can still be taken.
TEST_F(BackendTest, CloseCountsTheDownlinksItDiscards) {
  StartNet();
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  o.closeGrace = 100ms;
  auto nb = Backend::NewBackend("", net->RouterAddr(), o);
  ASSERT_TRUE(nb.has_value());
  auto& b = *nb;
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(4)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  const char* down = R"({"id":"eui-0102030405060704","message":{"payload":"YAE=",
      "protocol_configuration":{"lorawan":{"modulation":"LORA","data_rate":"SF9BW125","coding_rate":"4/5"}},
      "gateway_configuration":{"timestamp":5000000,"frequency":"869525000","power":14}}})";
  for (int i = 0; i < 3; i++) ASSERT_TRUE(net->HandleInputLine(down).has_value());
  ASSERT_TRUE(eventually([&] { return b->Counters().downlinksReceived.Value() == 3; }));
  // The first is in the dispatcher's hands, waiting for a taker; the other
  // two wait behind it.
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("msg=\"backend/thethingsnetwork: message received\"")));
  b->Close();
  auto discarded = LogCapture::Has(
      "level=warning msg=\"backend/thethingsnetwork: discarded at shutdown\" downlinks=2 status=0 uplinks=0");
  EXPECT_EQ(logs.Count(discarded), 1u);
  EXPECT_EQ(b->Counters().downlinksDiscarded.Value(), 2u);
  EXPECT_TRUE(take(*b).has_value());
  b.reset();
  EXPECT_EQ(logs.Count(LogCapture::Has("discarded at shutdown")), 1u) << "said once";
}

// Uplinks still queued for a router that is gone when Close's grace ends are
// counted and said once: every uplink taken is written or discarded.
TEST_F(BackendTest, CloseCountsTheUplinksItDiscards) {
  StartNet();
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  o.closeGrace = 100ms;
  auto nb = Backend::NewBackend("", net->RouterAddr(), o);
  ASSERT_TRUE(nb.has_value());
  auto& b = *nb;
  uint64_t sent = 0;
  EXPECT_FALSE(b->PublishGatewayRX(eui(7), frame(eui(7))));
  sent++;
  ASSERT_TRUE(events.WaitCount(1, uplinkOf("eui-0102030405060707")));
  net->Shutdown();
  // The uplink stream finds the router gone when it writes; it then waits
  // for its back-off timer, which the fake clock holds.
  auto failed = LogCapture::Has("router: stream failed, reopening");
  const size_t failedBefore = logs.Count(failed);
  bool down = false;
  for (int i = 0; i < 20 && !down; i++) {
    EXPECT_FALSE(b->PublishGatewayRX(eui(7), frame(eui(7), uint8_t(i))));
    sent++;
    down = logs.WaitCount(failedBefore + 1, failed, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(down);
  for (int i = 0; i < 5; i++) {
    EXPECT_FALSE(b->PublishGatewayRX(eui(7), frame(eui(7), uint8_t(100 + i))));
    sent++;
  }
  b->Close();
  const uint64_t discarded = b->Counters().uplinksDiscarded.Value();
  EXPECT_EQ(discarded, sent - b->Counters().uplinksForwarded.Value());
  EXPECT_GE(discarded, 5u);
  EXPECT_EQ(logs.Count(LogCapture::Has("level=warning msg=\"backend/thethingsnetwork: discarded at shutdown\" "
                                       "downlinks=0 status=0 uplinks=" + std::to_string(discarded) + " ")),
            1u);
}

// The tick, the downlink dispatcher and the lookup thread beat on the
// backend's registry; none is stuck while the backend runs, idle or not.
TEST_F(BackendTest, LoopsBeatOnTheGivenHeartbeats) {
  StartNet();
  Heartbeats beats(clock);
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  o.heartbeats = &beats;
  auto nb = Backend::NewBackend("", net->RouterAddr(), o);
  ASSERT_TRUE(nb.has_value());
  auto& b = *nb;
  EXPECT_FALSE(b->SetAccount("http://" + net->AccountAddr(), "", ""));
  for (int i = 0; i < 3; i++) {
    clock.Advance(Heartbeats::kDefaultPeriod * 2);
    // The tick beats inside Advance; the other loops wake within their
    // bound and read the moved clock.
    ASSERT_TRUE(eventually([&] { return beats.Stuck().empty(); })) << "round " << i;
  }
  EXPECT_FALSE(beats.Registered().empty());
  b->Close();
  b.reset();
  // The send queues' threads end with the connection's last call, which
  // may wind down just after the backend has gone; until they have, they
  // hold heartbeats of this registry.
  EXPECT_TRUE(eventually([&] { return beats.Registered().empty(); })) << "gone loops unregister";
}

// Lifecycle lines at info level name the gateway.
TEST_F(BackendTest, SubscriptionAndIdleCloseAreSaidWithTheGateway) {
  StartNet();
  auto b = Connect();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->SubscribeGatewayTX(eui(6)));
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has(
      "level=info msg=\"backend/thethingsnetwork: gateway subscribed to downlinks\" gateway=0102030405060706")));
  EXPECT_FALSE(b->UnSubscribeGatewayTX(eui(6)));
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has(
      "level=info msg=\"backend/thethingsnetwork: gateway unsubscribed from downlinks\" gateway=0102030405060706")));
  clock.Advance(6min);
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has(
      "level=info msg=\"backend/thethingsnetwork: session closed as idle\" GatewayID=eui-0102030405060706 "
      "gateway=0102030405060706")));
  // A fleet falling silent at once: a few named, the rest in one summary.
  // Twenty lifecycle lines a minute are named, all kinds together.
  for (uint8_t g = 20; g < 42; g++) EXPECT_FALSE(b->PublishGatewayRX(eui(g), frame(eui(g))));
  ASSERT_TRUE(events.WaitCount(22, Events::Is("uplink")));
  clock.Advance(6min);
  auto idle = LogCapture::Has("msg=\"backend/thethingsnetwork: session closed as idle\"");
  ASSERT_TRUE(logs.WaitCount(21, idle));
  EXPECT_EQ(logs.Count(idle), 21u);
  EXPECT_EQ(logs.Count(LogCapture::Has("msg=\"backend/thethingsnetwork: more sessions closed as idle\" closed=2")), 1u);
  b->Close();
}


// Gateways spread over the pool whatever their EUIs have in common: the
// pick may rest on no byte alone.
TEST(RouterConnections, EUIsSpreadEvenlyOverThePool) {
  struct Case {
    const char* name;
    uint64_t first, step;
  } cases[] = {
      {"sequential", 0x0102030405060000ULL, 1},
      {"a step of 16", 0xAA555A0000000000ULL, 16},
      {"a step of 256", 0xB827EB0000000000ULL, 256},
      {"only the top bytes differ", 0x0000000000C0FFEEULL, 1ULL << 48},
  };
  constexpr size_t kEUIs = 4096;
  for (const auto& c : cases) {
    for (size_t n : {2u, 3u, 4u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " connections");
      std::vector<size_t> per(n);
      for (size_t i = 0; i < kEUIs; i++) {
        lorawan::EUI64 m;
        uint64_t v = c.first + i * c.step;
        for (int b = 7; b >= 0; b--, v >>= 8) m.bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(v);
        const size_t k = RouterConnectionOf(m, n);
        ASSERT_LT(k, n);
        ASSERT_EQ(RouterConnectionOf(m, n), k) << "the same pick every time";
        per[k]++;
      }
      for (size_t k = 0; k < n; k++) {
        EXPECT_GT(per[k], kEUIs / n * 8 / 10) << "connection " << k;
        EXPECT_LT(per[k], kEUIs / n * 12 / 10) << "connection " << k;
      }
    }
  }
  EXPECT_EQ(RouterConnectionOf(eui(1), 1), 0u);
  EXPECT_EQ(RouterConnectionOf(eui(1), 0), 0u);
}

// A TCP relay on loopback in front of the router, so that a test can reset
// one of the connections through it and refuse new ones for a while. Its
// connections are numbered in the order it accepted them.
class Relay {
 public:
  explicit Relay(const std::string& upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& p : pairs_) closePair(p, false);
    if (listener_ >= 0) ::close(listener_);
  }

  const std::string& Addr() const { return addr_; }
  size_t Accepted() {
    std::lock_guard l(mu_);
    return pairs_.size();
  }
  // Bytes the client sent on connection i so far.
  size_t BytesUp(size_t i) {
    std::lock_guard l(mu_);
    return i < pairs_.size() ? pairs_[i].up : 0;
  }
  // Resets connection i (the client sees a reset, as from a router that
  // crashed or a middlebox that lost it).
  void Reset(size_t i) {
    std::lock_guard l(mu_);
    if (i < pairs_.size()) closePair(pairs_[i], true);
  }
  // New connections are accepted and closed at once while refusing.
  void Refuse(bool on) { refuse_.store(on); }

 private:
  struct Pair {
    int client = -1, server = -1;
    size_t up = 0;
  };

  static void closePair(Pair& p, bool reset) {
    if (reset && p.client >= 0) {
      linger l{1, 0};
      ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    for (int* fd : {&p.client, &p.server}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int dialUpstream() {
    auto colon = upstream_.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(upstream_.substr(colon + 1))));
    ::inet_pton(AF_INET, upstream_.substr(0, colon).c_str(), &a.sin_addr);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }

  // One thread for everything: a test relay carries little.
  void run() {
    char buf[16384];
    while (!stop_.load()) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<std::pair<size_t, bool>> who;  // pair, from the client
      {
        std::lock_guard l(mu_);
        for (size_t i = 0; i < pairs_.size(); i++) {
          if (pairs_[i].client < 0) continue;
          fds.push_back({pairs_[i].client, POLLIN, 0});
          who.emplace_back(i, true);
          fds.push_back({pairs_[i].server, POLLIN, 0});
          who.emplace_back(i, false);
        }
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard l(mu_);
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0 && refuse_.load()) {
          ::close(c);
        } else if (c >= 0) {
          Pair p{c, dialUpstream(), 0};
          if (p.server < 0) closePair(p, true);
          pairs_.push_back(p);
        }
      }
      for (size_t k = 1; k < fds.size(); k++) {
        if (!fds[k].revents) continue;
        auto [i, fromClient] = who[k - 1];
        Pair& p = pairs_[i];
        if (p.client != fds[k].fd && p.server != fds[k].fd) continue;  // reset meanwhile
        ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) {
          closePair(p, false);
          continue;
        }
        const int to = fromClient ? p.server : p.client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
        if (fromClient) p.up += static_cast<size_t>(n);
      }
    }
  }

  std::string upstream_;
  std::string addr_;
  int listener_ = -1;
  std::atomic<bool> stop_{false}, refuse_{false};
  std::mutex mu_;
  std::vector<Pair> pairs_;  // guarded by mu_
  std::thread thread_;
};

// Each gateway's streams go on the connection its EUI picks. One connection
// reset: the backend is not ready until it is back, and only the gateways on
// it write again what they had not confirmed; the others go on and repeat
// nothing.
TEST_F(BackendTest, ALostPoolConnectionRepeatsOnlyItsOwnGateways) {
  StartNet();
  Relay relay(net->RouterAddr());
  ASSERT_FALSE(relay.Addr().empty());
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  o.routerConnections = 2;
  o.plaintext = true;  // no TLS attempt first: the relay numbers every connection
  auto nb = Backend::NewBackend("", relay.Addr(), o);
  ASSERT_TRUE(nb.has_value()) << nb.error().Text();
  auto& b = *nb;
  // Dialled one after the other, each until connected: the relay's first
  // connection is the pool's first.
  ASSERT_EQ(relay.Accepted(), 2u);
  EXPECT_TRUE(b->RouterUp());
  lorawan::EUI64 on[2];
  bool found[2] = {false, false};
  for (uint8_t n = 1; n < 64 && !(found[0] && found[1]); n++) {
    const size_t k = RouterConnectionOf(eui(n), 2);
    if (!found[k]) on[k] = eui(n), found[k] = true;
  }
  ASSERT_TRUE(found[0] && found[1]);
  const std::string id0 = "eui-" + on[0].String(), id1 = "eui-" + on[1].String();
  auto big = [](const lorawan::EUI64& m, uint8_t i) {
    gw::RXPacketBytes f = frame(m, i);
    f.PHYPayload.resize(300, i);
    return f;
  };

  // Each gateway's bytes go on its own connection only.
  const size_t up0 = relay.BytesUp(0), up1 = relay.BytesUp(1);
  for (uint8_t i = 0; i < 3; i++) EXPECT_FALSE(b->PublishGatewayRX(on[0], big(on[0], i)));
  ASSERT_TRUE(events.WaitCount(3, uplinkOf(id0)));
  EXPECT_GE(relay.BytesUp(0) - up0, 900u);
  EXPECT_LT(relay.BytesUp(1) - up1, 300u);
  const size_t mid0 = relay.BytesUp(0), mid1 = relay.BytesUp(1);
  for (uint8_t i = 0; i < 3; i++) EXPECT_FALSE(b->PublishGatewayRX(on[1], big(on[1], i)));
  ASSERT_TRUE(events.WaitCount(3, uplinkOf(id1)));
  EXPECT_GE(relay.BytesUp(1) - mid1, 900u);
  EXPECT_LT(relay.BytesUp(0) - mid0, 300u);

  // The second connection reset and not let back for now.
  relay.Refuse(true);
  relay.Reset(1);
  ASSERT_TRUE(eventually([&] { return !b->RouterUp(); }));
  // The tick finds the second gateway's idle stream on a lost connection;
  // the first gateway's stays, and its connection carries on meanwhile.
  clock.Advance(5s);
  EXPECT_FALSE(b->PublishGatewayRX(on[0], big(on[0], 3)));
  ASSERT_TRUE(events.WaitCount(4, uplinkOf(id0)));
  EXPECT_FALSE(b->RouterUp());

  relay.Refuse(false);
  for (int i = 0; i < 60 && events.Count(uplinkOf(id1)) < 6; i++) {
    clock.Advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(events.Count(uplinkOf(id1)), 6u) << "its three, and the same three again";
  EXPECT_EQ(b->Counters().uplinksRepeated.Value(), 3u);
  EXPECT_EQ(events.Count(uplinkOf(id0)), 4u) << "nothing of the other connection's gateway again";
  ASSERT_TRUE(eventually([&] { return b->RouterUp(); }));
  EXPECT_EQ(b->Counters().uplinksUnconfirmed.Value(), 0u);
  b->Close();
}

// A router restarting with a grace drains its connection with a GOAWAY and
// serves the calls open on it until they end. The tick comes inside the
// grace: what the bridge wrote there is confirmed by the router's answer to
// the half-close instead of being written again, and what the gateway sends
// meanwhile goes as soon as the router is back. Every uplink arrives once.
TEST_F(BackendTest, RouterRestartWithAGraceRepeatsNothing) {
  ServicesConfig first;
  first.shutdownGrace = 10s;  // real time; the calls end long before
  ASSERT_NO_FATAL_FAILURE(StartNet(first));
  const std::string router = net->RouterAddr();
  auto b = Connect();
  ASSERT_TRUE(b);
  const Counters& n = b->Counters();
  const lorawan::EUI64 mac = eui(9);
  const std::string id = "eui-" + mac.String();
  uint8_t marker = 0;
  for (; marker < 5; marker++) EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, marker)));
  gw::GatewayStatsPacket stats;
  stats.MAC = mac;
  EXPECT_FALSE(b->PublishGatewayStats(mac, stats));
  ASSERT_TRUE(events.WaitCount(5, uplinkOf(id)));
  ASSERT_TRUE(eventually([&] { return n.uplinksWritten.Value() == 5 && n.statusWritten.Value() == 1; }));

  auto stopped = std::async(std::launch::async, [&] { net->Shutdown(); });
  ASSERT_TRUE(eventually([&] { return !b->RouterUp(); }));
  clock.Advance(5s);  // the tick
  ASSERT_TRUE(eventually([&] { return n.uplinksForwarded.Value() == 5 && n.statusForwarded.Value() == 1; }));
  for (; marker < 8; marker++) EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, marker)));
  // With every call ended, the shutdown need not wait for its grace.
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  net.reset();

  ServicesConfig again;
  again.router = router;
  ASSERT_NO_FATAL_FAILURE(StartNet(again));
  // The call after the one moved off waits for the new connection: no
  // back-off, which only the clock would end.
  ASSERT_TRUE(events.WaitCount(8, uplinkOf(id)));
  for (; marker < 10; marker++) EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, marker)));
  ASSERT_TRUE(events.WaitCount(10, uplinkOf(id)));
  const auto seen = payloadsOf(id);
  EXPECT_EQ(seen.size(), 10u);
  for (const auto& [payload, times] : seen) EXPECT_EQ(times, 1) << payload;
  EXPECT_EQ(n.uplinksRepeated.Value(), 0u);
  EXPECT_EQ(n.statusRepeated.Value(), 0u);
  EXPECT_EQ(n.uplinksUnconfirmed.Value(), 0u);
  EXPECT_EQ(n.uplinksDropped[DropReason::QueueFull].Value(), 0u);
  b->Close();
}

// A router that ends every connection at a maximum age with a GOAWAY, as
// servers behind balancers often do: each call moves to the new connection
// as soon as the old one is going, and over several rotations nothing is
// written twice, and everything written is confirmed.
TEST_F(BackendTest, RouterRotatingItsConnectionsRepeatsNothing) {
  RotatingRouter router(200ms, 500ms);
  ASSERT_FALSE(router.Addr().empty());
  auto b = Connect("", router.Addr());
  ASSERT_TRUE(b);
  const Counters& n = b->Counters();
  const lorawan::EUI64 mac = eui(10);
  constexpr size_t kUplinks = 240;
  for (size_t i = 0; i < kUplinks; i++) {
    gw::RXPacketBytes f = frame(mac, static_cast<uint8_t>(i));
    f.PHYPayload.push_back(static_cast<uint8_t>(i >> 8));
    EXPECT_FALSE(b->PublishGatewayRX(mac, f));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return router.Read().size() >= kUplinks; }));
  EXPECT_GE(router.Connections(), 3u) << "the router rotated its connections";
  b->Close();
  std::map<std::string, int> seen;
  for (const auto& p : router.Read()) seen[p]++;
  EXPECT_EQ(seen.size(), kUplinks);
  for (const auto& [payload, times] : seen) EXPECT_EQ(times, 1);
  EXPECT_EQ(n.uplinksRepeated.Value(), 0u);
  EXPECT_EQ(n.uplinksForwarded.Value(), kUplinks) << "each call's end confirmed what it wrote";
  EXPECT_EQ(n.uplinksUnconfirmed.Value(), 0u);
}

// A call moved off a draining connection whose router never answers the
// half-close is not waited on for good: the tick's stall rule cancels it
// once the queue's age has passed, what it held is counted by what its
// writes did (the written one unconfirmed, the one never written dropped),
// and the next uplink goes on a new call.
TEST_F(BackendTest, UnansweredHalfCloseEndsByTheStallRule) {
  RotatingRouter router(200ms, 60s, /*holding=*/true);
  ASSERT_FALSE(router.Addr().empty());
  auto b = Connect("", router.Addr());
  ASSERT_TRUE(b);
  const Counters& n = b->Counters();
  const lorawan::EUI64 mac = eui(11);
  EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, 1)));
  ASSERT_TRUE(eventually([&] { return n.uplinksWritten.Value() == 1; }));
  // Once the router has drained the connection (at its age, gRPC's own
  // real time), the next uplink retires the held call.
  const uint64_t reconnected = n.routerReconnects.Value();
  ASSERT_TRUE(eventually([&] { return !b->RouterUp(); }));
  EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, 2)));
  clock.Advance(30s);
  EXPECT_EQ(logs.Count(LogCapture::Has("router streams stalled")), 0u);
  EXPECT_EQ(n.routerReconnects.Value(), reconnected) << "the half-close waits, nothing failed";
  clock.Advance(5s);
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router streams stalled")));
  // The next uplink finds the two aged out.
  for (int i = 0; i < 40 && router.Read().empty(); i++) {
    EXPECT_FALSE(b->PublishGatewayRX(mac, frame(mac, 3)));
    clock.Advance(2s);
    for (int k = 0; k < 25 && router.Read().empty(); k++) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(router.Read().empty());
  EXPECT_EQ(router.Read()[0], std::string("\x40\x03", 2));
  EXPECT_EQ(n.uplinksUnconfirmed.Value(), 1u);
  EXPECT_EQ(n.uplinksDropped[DropReason::QueueFull].Value(), 1u);
  EXPECT_EQ(n.uplinksRepeated.Value(), 0u);
  b->Close();
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
