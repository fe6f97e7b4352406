// The run operation with the real gateway backend behind it and a fake TTN
// side: callbacks, pumps and the registry's expiry, with the clock faked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "cmd/ferrowick/real_backends.h"
#include "tests/support/cmd_support.h"
#include "cmd/ferrowick/run.h"
#include "common/log.h"
#include "gateway/backend.h"
#include "tests/support/fake_clock.h"

namespace ferrowick {
namespace {

using namespace std::chrono_literals;

using testing::CaptureSink;
using Events = testing::Journal;

// Stands in for the TTN side: publish and subscribe calls become lines such as "uplink
// 0102030405060708" in the shared journal, which the test then waits for or counts. The account,
// gateway and inject calls succeed or return without a trace, so they cannot disturb those counts.
class RecordingTTN final : public TTNSide {
 public:
  explicit RecordingTTN(Events& e) : e_(e) {}
  void SetRxRateLimit(double) override {}
  Error SetAccount(std::string_view, std::string_view, std::string_view) override { return {}; }
  Error AddGateway(std::string_view, std::string_view, std::string_view, std::string_view) override { return {}; }
  void InjectBridge(std::string_view) override {}
  void InjectRegion(std::string_view) override {}
  void InjectRTT(uint32_t) override {}
  Error PublishGatewayRX(const lorawan::EUI64& mac, const gw::RXPacketBytes&) override {
    e_.Add("uplink " + mac.String());
    return {};
  }
  Error PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket&) override {
    e_.Add("status " + mac.String());
    return {};
  }
  Error SubscribeGatewayTX(const lorawan::EUI64& mac) override {
    e_.Add("subscribe " + mac.String());
    return {};
  }
  Error UnSubscribeGatewayTX(const lorawan::EUI64& mac) override {
    e_.Add("unsubscribe " + mac.String());
    return {};
  }
  HandOff<gw::TXPacketBytes>& TXPacketChan() override { return tx; }
  void Close() override {}
  // Public so that the test can put downlinks straight into the hand-off that Run receives through
  // TXPacketChan.
  HandOff<gw::TXPacketBytes> tx;

 private:
  // Held by reference, so the journal must outlive this object.
  Events& e_;
};

// Gives Run the fake TTN side but a real gateway backend, and keeps what the test needs to reach
// both: the raw `ttn` pointer and the UDP port.
class Factory final : public BackendFactory {
 public:
  Factory(Events& e, Clock& clock) : e_(e), clock_(clock) {}
  Result<std::unique_ptr<TTNSide>> NewTTNBackend(std::string_view, std::string_view) override {
    auto t = std::make_unique<RecordingTTN>(e_);
    // Taken before the move below hands ownership to the caller; the pointer is good only as long
    // as the caller keeps the object, so the test uses it only inside the callback it gives to
    // Run.
    ttn = t.get();
    return std::unique_ptr<TTNSide>(std::move(t));
  }
  Result<std::unique_ptr<GatewaySide>> NewGatewayBackend(std::string_view bind, size_t, GatewayCallback onNew,
                                                         GatewayCallback onDelete) override {
    gateway::Backend::Options o;
    // The backend runs on the test's clock, so gateway expiry follows Advance and not real time.
    o.clock = &clock_;
    auto b = gateway::Backend::NewBackend(bind, std::move(onNew), std::move(onDelete), o);
    if (!b) return Unexpected(b.error());
    // The test binds to port 0, which lets the system choose a free port; the real number is known
    // only once the socket is bound.
    port = (*b)->LocalAddr().Port();
    return std::unique_ptr<GatewaySide>(std::move(*b));
  }
  RecordingTTN* ttn = nullptr;
  uint16_t port = 0;

 private:
  Events& e_;
  Clock& clock_;
};

// A packet forwarder's socket, written by hand so that the bytes are ours.
class GatewaySocket {
 public:
  explicit GatewaySocket(uint16_t bridgePort) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bridgePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address and recv
    // takes datagrams from the bridge alone.
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~GatewaySocket() { close(fd_); }
  void Send(const std::vector<uint8_t>& d) { ::send(fd_, d.data(), d.size(), 0); }
  // Returns one datagram, or an empty vector after ten seconds without one or on a receive error,
  // so that a missing answer fails a comparison and does not hang the test.
  std::vector<uint8_t> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return {};
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_;
};

// A PULL_DATA datagram: protocol version, two token bytes, identifier 2, then the eight bytes of
// the gateway's MAC. The acknowledgement repeats version and token with identifier 4.
std::vector<uint8_t> pullData(uint8_t version) {
  return {version, 0x34, 0x12, 2, 1, 2, 3, 4, 5, 6, 7, 8};
}

TEST(Wiring, PullSubscribesDownlinkGoesOutAndSilenceUnsubscribes) {
  CaptureSink sink;
  log::SetSink(&sink);
  FakeClock clock;
  Events events;
  Factory factory(events, clock);
  Options o;
  o.udpBind = "127.0.0.1:0";
  o.ttnAccountServer = "";
  // By the time the callback runs, the factory has filled in `port` and `ttn`. The signal number
  // it returns ends the run.
  int status = ferrowick::Run(o, factory, [&]() -> int {
    GatewaySocket gw(factory.port);
    const std::string mac = "0102030405060708";
    gw.Send(pullData(1));
    EXPECT_EQ(gw.Receive(), (std::vector<uint8_t>{1, 0x34, 0x12, 4}));
    EXPECT_TRUE(events.WaitFor("subscribe " + mac));

    // A downlink from the TTN side goes out as PULL_RESP, version 1, token 0.
    gw::TXPacketBytes tx;
    tx.TXInfo.MAC = lorawan::EUI64{{1, 2, 3, 4, 5, 6, 7, 8}};
    // In hertz, while the JSON expected below carries megahertz: 869525000 becomes 869.525.
    tx.TXInfo.Frequency = 869525000;
    tx.TXInfo.DataRate = {band::LoRaModulation, 9, 125, 0};
    tx.TXInfo.CodeRate = "4/5";
    tx.TXInfo.Power = 14;
    tx.TXInfo.Timestamp = 1000;
    // Three bytes, hence "size":3; 0x60 0x01 0x02 is "YAEC" in Base64.
    tx.PHYPayload = {0x60, 1, 2};
    EXPECT_TRUE(factory.ttn->tx.Put(tx));
    std::vector<uint8_t> resp = gw.Receive();
    EXPECT_GT(resp.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(resp.begin(), resp.begin() + 4), (std::vector<uint8_t>{1, 0, 0, 3}));
    EXPECT_EQ(std::string(resp.begin() + 4, resp.end()),
              "{\"txpk\":{\"imme\":false,\"tmst\":1000,\"freq\":869.525,\"rfch\":0,\"powe\":14,\"modu\":\"LORA\","
              "\"datr\":\"SF9BW125\",\"codr\":\"4/5\",\"ipol\":true,\"size\":3,\"data\":\"YAEC\"}}");

    // A downlink for a gateway never seen is logged and dropped; the pump goes on.
    gw::TXPacketBytes unknown = tx;
    unknown.TXInfo.MAC = lorawan::EUI64{{9, 9, 9, 9, 9, 9, 9, 9}};
    EXPECT_TRUE(factory.ttn->tx.Put(unknown));
    // Has looks for part of a line, whereas the journal's WaitFor needs the whole one, hence this
    // polling loop of up to 1000 rounds.
    for (int i = 0; i < 1000 && !sink.Has("could not send TXPacket: gateway does not exist"); i++) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(sink.Has("level=error msg=\"could not send TXPacket: gateway does not exist\""));

    // Exactly a minute of silence keeps the gateway; the next cleanup forgets it.
    EXPECT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(60s);
    // Waits for the cleanup to go back to sleep, so that the zero count below is read after the
    // 60-second pass and not before it.
    EXPECT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(events.Count("unsubscribe " + mac), 0u);
    clock.Advance(60s);
    EXPECT_TRUE(events.WaitFor("unsubscribe " + mac));

    // Pulling again makes it new again.
    gw.Send(pullData(2));
    EXPECT_EQ(gw.Receive(), (std::vector<uint8_t>{2, 0x34, 0x12, 4}));
    EXPECT_EQ(events.Count("subscribe " + mac), 2u);
    return SIGTERM;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(sink.Has("msg=\"gateway: closing gateway backend\""));
  // Detaches the sink before it goes out of scope, as the logger holds only its address.
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace ferrowick
