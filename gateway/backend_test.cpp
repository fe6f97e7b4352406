#include "gateway/backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <latch>
#include <mutex>
#include <semaphore>

#include "common/log.h"
#include "common/test_lines.h"
#include "gateway/conversions.h"
#include "gateway/datagram.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::gateway {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Real-time bound for waiting on an event that the test itself caused; it
// only ends a broken test, no behaviour depends on it.
constexpr auto eventWait = 10s;

class CapturedLog : public ::ferrowick::testing::SinkLines {
 public:
  // Waits for the nth line containing every part; returns it, or "" on time-out.
  std::string WaitFor(std::initializer_list<std::string_view> parts, size_t nth = 1) {
    Pred pred = matching(parts);
    if (!WaitCount(nth, pred, eventWait)) return "";
    size_t n = 0;
    for (const auto& line : All())
      if (pred(line) && ++n == nth) return line;
    return "";
  }
  size_t Count(std::initializer_list<std::string_view> parts) { return LineLog::Count(matching(parts)); }

 private:
  static Pred matching(std::initializer_list<std::string_view> parts) {
    return [ps = std::vector<std::string>(parts.begin(), parts.end())](const std::string& line) {
      for (const auto& p : ps)
        if (line.find(p) == std::string::npos) return false;
      return true;
    };
  }
};

// One packet-forwarder socket on loopback.
class FakeGateway {
 public:
  explicit FakeGateway(const UDPAddr& bridge, const char* ip = nullptr) : bridge_(bridge) {
    fd_ = ::socket(bridge.Family(), SOCK_DGRAM, 0);
    UDPAddr local;
    if (bridge.Family() == AF_INET) {
      auto& s = reinterpret_cast<sockaddr_in&>(local.storage);
      s.sin_family = AF_INET;
      inet_pton(AF_INET, ip ? ip : "127.0.0.1", &s.sin_addr);
      local.length = sizeof s;
    } else {
      auto& s = reinterpret_cast<sockaddr_in6&>(local.storage);
      s.sin6_family = AF_INET6;
      s.sin6_addr = in6addr_loopback;
      local.length = sizeof s;
    }
    EXPECT_EQ(::bind(fd_, local.Raw(), local.length), 0);
  }
  ~FakeGateway() { ::close(fd_); }

  void Send(const Bytes& b) {
    ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, bridge_.Raw(), bridge_.length), ssize_t(b.size()));
  }
  // The next datagram, or nullopt when none comes in time.
  std::optional<Bytes> Recv(std::chrono::milliseconds wait = eventWait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    Bytes b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // True when nothing is waiting right now.
  bool Idle() { return !Recv(0ms).has_value(); }

 private:
  UDPAddr bridge_;
  int fd_;
};

const lorawan::EUI64 gwMAC{{0xAA, 0x55, 1, 2, 3, 4, 5, 6}};

Bytes pullData(uint8_t version, uint16_t token, const lorawan::EUI64& mac = gwMAC) {
  return PullDataPacket{version, token, mac.bytes}.MarshalBinary();
}

Bytes pushData(uint8_t version, uint16_t token, std::string_view json, const lorawan::EUI64& mac = gwMAC) {
  Bytes b(12 + json.size());
  b[0] = version;
  b[1] = static_cast<uint8_t>(token);
  b[2] = static_cast<uint8_t>(token >> 8);
  std::copy(mac.bytes.begin(), mac.bytes.end(), b.begin() + 4);
  std::copy(json.begin(), json.end(), b.begin() + 12);
  return b;
}

std::string rxpk(int stat, const char* datr, const char* data) {
  return std::string(R"({"tmst":1,"freq":868.1,"chan":0,"rfch":0,"stat":)") + std::to_string(stat) +
         R"(,"modu":"LORA","datr":")" + datr + R"(","codr":"4/5","rssi":-40,"lsnr":7,"size":3,"data":")" + data +
         "\"}";
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink(&log_);
    log::SetThreshold(5);
  }
  void TearDown() override {
    if (backend_) {
      for (size_t i = 0; i < backend_->FrameShards(); i++) backend_->Frames(i).Close();
      backend_->Stats().Close();
    }
    for (auto& t : consumers_) t.join();
    backend_.reset();
    log::SetSink(nullptr);
    log::SetThreshold(4);
  }

  void Start(std::string_view bind = "127.0.0.1:0", Backend::Options o = {}, Callback onNew = nullptr,
             Callback onDelete = nullptr) {
    o.clock = &clock_;
    if (o.sockets == 0) o.sockets = 2;  // the group and its shared address are always exercised
    auto b = Backend::NewBackend(bind, std::move(onNew), std::move(onDelete), o);
    ASSERT_TRUE(b) << b.error().Text();
    backend_ = std::move(*b);
  }

  // Drains every queue, numbering records in the order they were taken.
  void Consume(bool frames = true, bool stats = true) {
    Backend* b = backend_.get();
    for (size_t i = 0; frames && i < b->FrameShards(); i++)
      consumers_.emplace_back([this, q = &b->Frames(i)] {
        std::vector<gw::RXPacketBytes> batch;
        while (q->TakeBatch(batch, 16)) {
          push([&] {
            for (auto& p : batch) frames_.emplace_back(seq_++, std::move(p));
          });
          batch.clear();
        }
      });
    if (stats)
      consumers_.emplace_back([this, q = &b->Stats()] {
        std::vector<gw::GatewayStatsPacket> batch;
        while (q->TakeBatch(batch, 16)) {
          push([&] {
            for (auto& p : batch) stats_.emplace_back(seq_++, std::move(p));
          });
          batch.clear();
        }
      });
  }
  template <class F>
  void push(F&& f) {
    std::lock_guard l(mu_);
    f();
    cv_.notify_all();
  }
  bool WaitRecords(size_t frames, size_t stats) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, eventWait, [&] { return frames_.size() >= frames && stats_.size() >= stats; });
  }

  FakeClock clock_;
  Heartbeats beats_{clock_};
  CapturedLog log_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::thread> consumers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int seq_ = 0;                                                     // guarded by mu_
  std::vector<std::pair<int, gw::RXPacketBytes>> frames_;          // guarded by mu_
  std::vector<std::pair<int, gw::GatewayStatsPacket>> stats_;      // guarded by mu_
};

class BackendFamilies : public BackendTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BackendFamilies, AcknowledgesWithSameVersionAndToken) {
  ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
  Consume();
  FakeGateway g(backend_->LocalAddr());
  g.Send(pullData(2, 0x1234));
  EXPECT_EQ(g.Recv(), (Bytes{2, 0x34, 0x12, 4}));
  g.Send(pullData(1, 0xBEEF));
  EXPECT_EQ(g.Recv(), (Bytes{1, 0xEF, 0xBE, 4}));
  g.Send(pushData(1, 0x0102, R"({"rxpk":[)" + rxpk(1, "SF7BW125", "AQID") + "]}"));
  EXPECT_EQ(g.Recv(), (Bytes{1, 0x02, 0x01, 1}));
  ASSERT_TRUE(WaitRecords(1, 0));
  std::lock_guard l(mu_);
  EXPECT_EQ(frames_[0].second.PHYPayload, (Bytes{1, 2, 3}));
  EXPECT_EQ(frames_[0].second.RXInfo.MAC, gwMAC);
  EXPECT_NE(log_.WaitFor({"level=debug", "msg=\"gateway: received udp packet from gateway\"", "protocol_version=1",
                          "type=PushData"}),
            "");
  EXPECT_NE(log_.WaitFor({"msg=\"gateway: sending udp packet to gateway\"", "type=PullACK", "protocol_version=2"}), "");
}

// ":0" listens on both families of every interface.
INSTANTIATE_TEST_SUITE_P(Loopback, BackendFamilies, ::testing::Values("127.0.0.1:0", "[::1]:0", ":0"));

// IPv4 gateways reach a dual-stack listener and are logged by their IPv4
// address, not its IPv6-mapped form.
TEST_F(BackendTest, DualStackListenerTakesIPv4) {
  ASSERT_NO_FATAL_FAILURE(Start(":0"));
  UDPAddr v4;
  auto& s = reinterpret_cast<sockaddr_in&>(v4.storage);
  s.sin_family = AF_INET;
  s.sin_port = htons(backend_->LocalAddr().Port());
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.length = sizeof s;
  FakeGateway g(v4);
  g.Send(pullData(2, 0x0901));
  EXPECT_EQ(g.Recv(), (Bytes{2, 0x01, 0x09, 4}));
  EXPECT_NE(log_.WaitFor({"msg=\"gateway: received udp packet from gateway\"", "addr=127.0.0.1:"}), "");
}

TEST_F(BackendTest, RefusesBadDatagramsWithoutAnswer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  FakeGateway g(backend_->LocalAddr());
  struct Case {
    const char* name;
    Bytes data;
    const char* text;
  };
  const Case cases[] = {
      {"three bytes", {2, 0, 0}, "gateway: at least 4 bytes of data are expected"},
      {"version 3", pullData(3, 1), "gateway: invalid protocol version"},
      {"push ack", {2, 0, 0, 1}, "gateway: unknown packet type: PushACK"},
      {"type 9", {2, 0, 0, 9}, "gateway: unknown packet type: PacketType(9)"},
      {"bad json", pushData(2, 1, "{nope"), "gateway: could not handle packet: json:"},
      {"short pull", {2, 0, 0, 2, 1}, "gateway: 12 bytes of data are expected"},
  };
  // Each from an address of its own: the first refusal of a sender is
  // written in full, the next ones only at debug level.
  uint8_t host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ip = "127.0.0." + std::to_string(host++);
    FakeGateway sender(backend_->LocalAddr(), ip.c_str());
    sender.Send(c.data);
    sender.Send(c.data);
    std::string line = log_.WaitFor({"level=error", "gateway: could not handle packet: ", c.text});
    ASSERT_NE(line, "");
    EXPECT_NE(line.find(" addr=" + ip + ":"), std::string::npos);
    EXPECT_NE(line.find(" data_base64=" + std::string(c.data.size() < 4 ? "AgAA" : "")), std::string::npos);
    EXPECT_NE(log_.WaitFor({"level=debug", "gateway: could not handle packet: ", c.text, " addr=" + ip + ":"}), "");
    EXPECT_TRUE(sender.Idle());
  }
  // Nothing came back for any of them: the next answer is this PULL_ACK.
  g.Send(pullData(2, 7));
  EXPECT_EQ(g.Recv(), (Bytes{2, 7, 0, 4}));
  EXPECT_TRUE(g.Idle());
}

// A frame that fails must not cost the frames after it; frames keep body
// order. A failed CRC is radio weather: one warning, no handling error.
TEST_F(BackendTest, HandsOnEveryGoodFrameInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Consume();
  FakeGateway g(backend_->LocalAddr());
  std::string body = R"({"stat":{"time":"2014-01-12 08:59:28 GMT","rxnb":3},"rxpk":[)" + rxpk(-1, "SF7BW125", "AQ==") +
                     "," + rxpk(1, "nonsense", "Ag==") + "," + rxpk(1, "SF8BW125", "Aw==") + "," +
                     rxpk(1, "SF9BW125", "BA==") + "]}";
  g.Send(pushData(2, 0x4242, body));
  EXPECT_EQ(g.Recv(), (Bytes{2, 0x42, 0x42, 1}));
  ASSERT_TRUE(WaitRecords(2, 1));
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(frames_.size(), 2u);
    EXPECT_EQ(frames_[0].second.PHYPayload, Bytes{3});
    EXPECT_EQ(frames_[1].second.PHYPayload, Bytes{4});
    EXPECT_LT(frames_[0].first, frames_[1].first);
    EXPECT_EQ(stats_[0].second.RXPacketsReceived, 3);
    EXPECT_EQ(stats_[0].second.IP, std::vector<std::string>{"127.0.0.1"});
  }
  EXPECT_NE(log_.WaitFor({"level=warning", "msg=\"gateway: invalid packet CRC: -1\"", "data=\"AQ==\"", "mac=aa55"}), "");
  EXPECT_NE(log_.WaitFor({"level=error", "could not handle packet: gateway: could not get DataRate from DatR: "
                                         "gateway: could not parse LoRa data rate"}),
            "");
  EXPECT_EQ(log_.Count({"invalid CRC"}), 0u);
  EXPECT_EQ(log_.Count({"could not handle packet"}), 1u);
  EXPECT_EQ(backend_->Counters().framesCRCDropped.Value(), 1u);
  EXPECT_EQ(backend_->Counters().framesReceived.Value(), 2u);
  // Only the frames handed on; the two others had their own lines.
  EXPECT_EQ(log_.Count({"msg=\"gateway: rxpk packet received\""}), 2u);
  EXPECT_NE(log_.WaitFor({"msg=\"gateway: stat packet received\"", "mac=aa55010203040506"}), "");
}

TEST_F(BackendTest, StatsCarryPullAddressOfAnotherIP) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Consume();
  FakeGateway pusher(backend_->LocalAddr(), "127.0.0.1");
  FakeGateway puller(backend_->LocalAddr(), "127.0.0.2");
  puller.Send(pullData(2, 1));
  ASSERT_TRUE(puller.Recv());
  pusher.Send(pushData(2, 2, R"({"stat":{}})"));
  ASSERT_TRUE(pusher.Recv());
  ASSERT_TRUE(WaitRecords(0, 1));
  std::lock_guard l(mu_);
  EXPECT_EQ(stats_[0].second.IP, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

TEST_F(BackendTest, DownlinksGoToLastPullAddress) {
  std::atomic<int> newCalls{0};
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", {}, [&](const lorawan::EUI64&) { newCalls++; return Error{}; }));
  gw::TXPacketBytes tx;
  tx.TXInfo.MAC = gwMAC;
  tx.TXInfo.Frequency = 869525000;
  tx.TXInfo.DataRate = {band::LoRaModulation, 9, 125, 0};
  tx.TXInfo.CodeRate = "4/5";
  tx.PHYPayload = {1, 2, 3};
  EXPECT_EQ(backend_->Send(tx), errGatewayDoesNotExist);

  FakeGateway first(backend_->LocalAddr()), moved(backend_->LocalAddr());
  first.Send(pullData(1, 0x1111));
  ASSERT_TRUE(first.Recv());
  ASSERT_FALSE(backend_->Send(tx));
  auto resp = first.Recv();
  ASSERT_TRUE(resp);
  std::string json(resp->begin() + 4, resp->end());
  EXPECT_EQ(Bytes(resp->begin(), resp->begin() + 4), (Bytes{1, 0, 0, 3}));
  EXPECT_EQ(json, R"({"txpk":{"imme":false,"tmst":0,"freq":869.525,"rfch":0,"powe":0,"modu":"LORA",)"
                  R"("datr":"SF9BW125","codr":"4/5","ipol":true,"size":3,"data":"AQID"}})");

  moved.Send(pullData(2, 0x2222));
  ASSERT_TRUE(moved.Recv());
  // Protocol 2: each downlink has a token of its own, for its TX_ACK.
  uint16_t tokens[2];
  for (uint16_t& token : tokens) {
    ASSERT_FALSE(backend_->Send(tx));
    resp = moved.Recv();
    ASSERT_TRUE(resp);
    EXPECT_EQ((*resp)[0], 2);
    EXPECT_EQ((*resp)[3], 3);
    token = static_cast<uint16_t>((*resp)[1] | (*resp)[2] << 8);
    EXPECT_NE(log_.WaitFor({"level=debug", "msg=\"gateway: sending udp packet to gateway\"", "type=PullResp",
                            "random_token=" + std::to_string(token) + " ", "mac=aa55010203040506"}),
              "");
  }
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_TRUE(first.Idle());
  EXPECT_EQ(newCalls.load(), 1);
  EXPECT_EQ(backend_->Counters().downlinksSent.Value(), 3u);
}

TEST_F(BackendTest, OnNewFailureLeavesPullUnanswered) {
  Error refuse = Error::New("ttn says no");
  std::atomic<int> calls{0};
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", {}, [&](const lorawan::EUI64&) { return ++calls == 1 ? refuse : Error{}; }));
  FakeGateway g(backend_->LocalAddr());
  g.Send(pullData(2, 1));
  EXPECT_NE(log_.WaitFor({"level=error", "gateway: could not handle packet: ttn says no"}), "");
  g.Send(pullData(2, 2));
  EXPECT_EQ(g.Recv(), (Bytes{2, 2, 0, 4}));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(BackendTest, TXACKLogLevels) {
  ASSERT_NO_FATAL_FAILURE(Start());
  FakeGateway g(backend_->LocalAddr());
  struct Case {
    const char* body;  // nullptr: 12-byte datagram
    uint16_t token;
    uint8_t gateway;  // last byte of its identifier
    bool asked;       // a downlink went to the gateway before
    const char* level;
    const char* errorField;  // nullptr: no error field
  };
  // An error, or a TX_ACK that answers no downlink, is written in full once
  // per gateway, its repeats only at debug.
  const Case cases[] = {
      {nullptr, 11, 6, true, "level=info", nullptr},
      {R"({"txpk_ack":{"error":"NONE"}})", 12, 6, true, "level=info", "error=NONE"},
      {R"({"txpk_ack":{"error":""}})", 13, 6, true, "level=error", "error= "},
      {R"({})", 14, 7, true, "level=error", "error= "},
      {R"({"txpk_ack":{"error":"TOO_LATE"}})", 15, 8, true, "level=error", "error=\"TOO_LATE\""},
      {R"({"txpk_ack":{"error":"TOO_EARLY"}})", 16, 8, true, "level=debug", "error=\"TOO_EARLY\""},
      {nullptr, 17, 9, false, "level=info", nullptr},
      {nullptr, 18, 9, false, "level=debug", nullptr},
      {nullptr, 19, 9, true, "level=info", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    lorawan::EUI64 mac = gwMAC;
    mac.bytes[7] = c.gateway;
    if (c.asked) {
      g.Send(pullData(2, c.token, mac));
      ASSERT_TRUE(g.Recv());
      gw::TXPacketBytes tx;
      tx.TXInfo.MAC = mac;
      tx.TXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
      tx.TXInfo.CodeRate = "4/5";
      tx.TXInfo.Frequency = 869525000;
      tx.PHYPayload = {1};
      ASSERT_FALSE(backend_->Send(tx));
      ASSERT_TRUE(g.Recv());
    }
    TXACKPacket p{2, c.token, mac, std::nullopt};
    if (c.body) {
      p.Payload.emplace();
      ASSERT_FALSE(p.Payload->UnmarshalJSON(c.body));
    }
    g.Send(*p.MarshalBinary());
    std::string tok = "random_token=" + std::to_string(c.token) + " ";
    std::string line = log_.WaitFor({"msg=\"gateway: tx ack received\"", tok});
    ASSERT_NE(line, "");
    EXPECT_NE(line.find(c.level), std::string::npos) << line;
    EXPECT_NE(line.find("mac=" + mac.String()), std::string::npos);
    if (c.errorField) EXPECT_NE(line.find(c.errorField), std::string::npos) << line;
    else EXPECT_EQ(line.find("error="), std::string::npos) << line;
  }
  EXPECT_TRUE(g.Idle());
}

// A downlink that cannot go to its destination is refused with the
// reason; the next one goes out.
TEST_F(BackendTest, SendErrorOfOneDatagramIsNotFatal) {
  ASSERT_NO_FATAL_FAILURE(Start());
  FakeGateway g(backend_->LocalAddr());
  g.Send(pullData(2, 1));
  ASSERT_TRUE(g.Recv());
  gw::TXPacketBytes huge;
  huge.TXInfo.MAC = gwMAC;
  huge.TXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
  huge.TXInfo.CodeRate = "4/5";
  huge.TXInfo.Frequency = 869525000;
  huge.PHYPayload.assign(60000, 0);  // its Base64 makes the datagram too long
  EXPECT_EQ(backend_->Send(huge).Text(), "gateway: could not send udp packet: message too long");
  gw::TXPacketBytes odd = huge;
  odd.TXInfo.CodeRate = "9/9";
  EXPECT_EQ(backend_->Send(odd), errTXCodeRate);
  odd.TXInfo.Power = 200;
  EXPECT_EQ(backend_->Send(odd), errTXCodeRate) << "the first reason found";
  odd.TXInfo.CodeRate = "4/5";
  EXPECT_EQ(backend_->Send(odd), errTXPower);
  EXPECT_EQ(backend_->Counters().downlinksRefused[DownlinkRefusal::CodeRate].Value(), 2u);
  EXPECT_EQ(backend_->Counters().downlinksRefused[DownlinkRefusal::Power].Value(), 1u);
  // One line with the gateway and the reason; the repeats are counted.
  EXPECT_EQ(log_.Count({"level=error", "msg=\"gateway: downlink refused\"", "mac=aa55010203040506",
                        "reason=\"gateway: downlink LoRa coding rate not one of 4/5, 4/6, 4/7, 4/8\""}),
            1u);
  EXPECT_EQ(log_.Count({"msg=\"gateway: downlink refused\""}), 1u);
  gw::TXPacketBytes small = huge;
  small.PHYPayload = {1};
  ASSERT_FALSE(backend_->Send(small));
  auto resp = g.Recv();
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)[3], 3);
}

// Under a fair-share cut that leaves the one address a single datagram,
// the keep-alives that gateways need still pass: a new gateway's (it
// subscribes the gateway) and one from a gateway silent for half the time
// after which it is forgotten; a gateway heard from just now is cut. The
// loop handles one sender's datagrams in order, so the next acknowledgement
// tells which passed.
TEST_F(BackendTest, NeededKeepalivesPassAFairShareCut) {
  Backend::Options o;
  // Every batch counts as full and its queue as in danger; the window lasts.
  o.fairShare = {.window = 1h, .floor = 1, .fullBatch = 0, .queueHigh = 0, .keepalives = 0};
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", o));
  FakeGateway g(backend_->LocalAddr());
  uint8_t newMAC = 7;
  uint16_t token = 1;
  // Sends gwMAC's keep-alive, then a new gateway's; true when gwMAC's was
  // acknowledged (the new one's must be either way).
  auto passes = [&]() -> bool {
    uint16_t known = token++, fresh = token++;
    g.Send(pullData(2, known));
    g.Send(pullData(2, fresh, lorawan::EUI64{{0xAA, 0x55, 1, 2, 3, 4, 5, newMAC++}}));
    auto first = g.Recv();
    if (first == Bytes{2, static_cast<uint8_t>(fresh), 0, 4}) return false;
    EXPECT_EQ(first, (Bytes{2, static_cast<uint8_t>(known), 0, 4}));
    EXPECT_EQ(g.Recv(), (Bytes{2, static_cast<uint8_t>(fresh), 0, 4})) << "a new gateway under the cut";
    return true;
  };
  g.Send(pullData(2, token++));
  ASSERT_EQ(g.Recv(), (Bytes{2, 1, 0, 4})) << "before any cut";
  EXPECT_FALSE(passes()) << "heard from just now";
  clock_.Advance(29s);
  EXPECT_FALSE(passes()) << "29 s after its last";
  clock_.Advance(2s);
  EXPECT_TRUE(passes()) << "31 s after its last";
  EXPECT_FALSE(passes()) << "heard from again just now";
  EXPECT_EQ(backend_->Counters().datagramsDropped[DropReason::FairShare].Value(), 3u);
}

// A stalled consumer: what was acknowledged waits, keep-alives go on, and
// datagrams beyond the room are dropped unanswered, counted and reported.
TEST_F(BackendTest, StalledConsumerCapsBacklog) {
  Backend::Options o;
  o.frameShards = 1;
  o.frameQueue = 2;
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", o));
  FakeGateway g(backend_->LocalAddr());
  std::string body = R"({"rxpk":[)" + rxpk(1, "SF7BW125", "AQ==") + "]}";
  g.Send(pushData(2, 1, body));
  g.Send(pushData(2, 2, body));
  EXPECT_EQ(g.Recv(), (Bytes{2, 1, 0, 1}));
  EXPECT_EQ(g.Recv(), (Bytes{2, 2, 0, 1}));
  g.Send(pushData(2, 3, body));
  g.Send(pullData(2, 5));
  EXPECT_EQ(g.Recv(), (Bytes{2, 5, 0, 4})) << "keep-alives are still answered";
  EXPECT_NE(log_.WaitFor({"level=warning", "gateway: datagrams dropped", "backlog=1 "}), "");
  EXPECT_EQ(backend_->Counters().datagramsDropped[DropReason::Backlog].Value(), 1u);
  EXPECT_TRUE(g.Idle());

  // The accepted frames are still there for a consumer that comes back.
  std::vector<gw::RXPacketBytes> taken;
  ASSERT_TRUE(backend_->Frames(0).TakeBatch(taken, 10));
  EXPECT_EQ(taken.size(), 2u);
  // Room again: the next datagram is acknowledged.
  g.Send(pushData(2, 7, body));
  EXPECT_EQ(g.Recv(), (Bytes{2, 7, 0, 1}));
}

// Statistics and frames wait in queues of their own: a stalled statistics
// consumer holds up no frame.
TEST_F(BackendTest, StalledStatisticsHoldUpNoFrames) {
  Backend::Options o;
  o.statsQueue = 1;
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", o));
  Consume(/*frames=*/true, /*stats=*/false);
  FakeGateway g(backend_->LocalAddr());
  g.Send(pushData(2, 1, R"({"stat":{}})"));
  EXPECT_EQ(g.Recv(), (Bytes{2, 1, 0, 1}));
  for (uint16_t t = 2; t < 6; t++) {
    g.Send(pushData(2, t, R"({"rxpk":[)" + rxpk(1, "SF7BW125", "AQ==") + "]}"));
    EXPECT_EQ(g.Recv(), (Bytes{2, static_cast<uint8_t>(t), 0, 1}));
  }
  EXPECT_TRUE(WaitRecords(4, 0));
  g.Send(pushData(2, 9, R"({"stat":{}})"));  // no room for a second statistics record
  g.Send(pullData(2, 10));
  EXPECT_EQ(g.Recv(), (Bytes{2, 10, 0, 4}));
}

// A gateway that has gone away (the kernel answers its downlink with "port
// unreachable") is forgotten and unsubscribed at once, not a minute later.
TEST_F(BackendTest, UnreachableDownlinkAddressForgetsGateway) {
  std::atomic<int> deleted{0};
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", {}, nullptr, [&](const lorawan::EUI64& mac) {
    EXPECT_EQ(mac, gwMAC);
    deleted++;
    return Error{};
  }));
  gw::TXPacketBytes tx;
  tx.TXInfo.MAC = gwMAC;
  tx.TXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
  tx.TXInfo.CodeRate = "4/5";
  tx.TXInfo.Frequency = 869525000;
  {
    FakeGateway gone(backend_->LocalAddr());
    gone.Send(pullData(2, 1));
    ASSERT_TRUE(gone.Recv());
  }
  FakeGateway other(backend_->LocalAddr(), "127.0.0.2");
  Error err;
  for (int i = 0; i < 200 && deleted.load() == 0; i++) {
    err = backend_->Send(tx);
    if (err == errGatewayDoesNotExist) break;
    // Another datagram through the loops lets them read their error queue.
    other.Send(pullData(2, static_cast<uint16_t>(i), lorawan::EUI64{{9, 9, 9, 9, 9, 9, 9, 9}}));
    (void)other.Recv(1000ms);
  }
  EXPECT_NE(log_.WaitFor({"gateway's downlink address unreachable, gateway forgotten", "mac=aa55010203040506"}), "");
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(backend_->Send(tx), errGatewayDoesNotExist);
}

TEST_F(BackendTest, CleanupLoopForgetsSilentGateways) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<lorawan::EUI64> deleted;
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", {}, nullptr, [&](const lorawan::EUI64& mac) {
    std::lock_guard l(m);
    deleted.push_back(mac);
    cv.notify_all();
    return Error{};
  }));
  // The first run happens at start, then the loop sleeps a minute.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  FakeGateway g(backend_->LocalAddr());
  g.Send(pullData(2, 1));
  ASSERT_TRUE(g.Recv());
  clock_.Advance(1min);  // exactly one minute of silence: stays
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  {
    std::lock_guard l(m);
    EXPECT_TRUE(deleted.empty());
  }
  clock_.Advance(1min);
  std::unique_lock l(m);
  ASSERT_TRUE(cv.wait_for(l, eventWait, [&] { return !deleted.empty(); }));
  EXPECT_EQ(deleted[0], gwMAC);
}

// Every loop beats, idle or not; one held up (here in a subscription that
// does not return) shows as stuck once its period has passed, and recovers
// when it goes on. The others stay alive meanwhile.
TEST_F(BackendTest, StuckLoopShowsInHeartbeats) {
  Heartbeats& beats = beats_;
  std::binary_semaphore entered{0}, release{0};
  Backend::Options o;
  o.heartbeats = &beats;
  ASSERT_NO_FATAL_FAILURE(Start("127.0.0.1:0", o, [&](const lorawan::EUI64&) {
    entered.release();
    (void)release.try_acquire_for(eventWait);  // bounded: a failing test still ends
    return Error{};
  }));
  // True once Stuck() answers `want` (every loop has had the real time to
  // beat after the last advance).
  auto stuckBecomes = [&](std::vector<std::string> want) {
    for (auto until = std::chrono::steady_clock::now() + eventWait; std::chrono::steady_clock::now() < until;) {
      if (beats.Stuck() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(Heartbeats::kDefaultPeriod + 1s);
  EXPECT_TRUE(stuckBecomes({})) << "idle loops beat";

  FakeGateway g(backend_->LocalAddr());
  g.Send(pullData(2, 1));
  ASSERT_TRUE(entered.try_acquire_for(eventWait));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(Heartbeats::kDefaultPeriod + 1s);
  // The kernel picks the socket, and with it which loop is held.
  std::vector<std::string> stuck;
  for (auto until = std::chrono::steady_clock::now() + eventWait; std::chrono::steady_clock::now() < until;) {
    stuck = beats.Stuck();
    if (stuck.size() == 1) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_TRUE(stuck[0] == "gw-read-0" || stuck[0] == "gw-read-1") << stuck[0];
  release.release();
  EXPECT_EQ(g.Recv(), (Bytes{2, 1, 0, 4}));
  EXPECT_TRUE(stuckBecomes({}));
}

// Lines about one gateway come in the order things happened: a downlink's
// line before the TX_ACK that answers it, on the batched standard error
// where each thread's lines wait to be written (here a file in its place).
TEST_F(BackendTest, DownlinkLineComesBeforeItsTXACK) {
  ASSERT_NO_FATAL_FAILURE(Start());
  FakeGateway g(backend_->LocalAddr());
  g.Send(pullData(2, 1));
  ASSERT_TRUE(g.Recv());
  char path[] = "/tmp/ferrowick-gateway-order-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  log::FlushAll();
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  log::SetSink(nullptr);
  gw::TXPacketBytes tx;
  tx.TXInfo.MAC = gwMAC;
  tx.TXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
  tx.TXInfo.CodeRate = "4/5";
  tx.TXInfo.Frequency = 869525000;
  tx.PHYPayload = {1};
  std::string written;
  auto readAll = [&] {
    written.clear();
    char buf[4096];
    for (off_t at = 0;; at += 4096) {
      ssize_t n = ::pread(file, buf, sizeof buf, at);
      if (n <= 0) break;
      written.append(buf, static_cast<size_t>(n));
    }
  };
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(backend_->Send(tx));
    auto resp = g.Recv();
    ASSERT_TRUE(resp && resp->size() > 4);
    uint16_t token = static_cast<uint16_t>((*resp)[1] | (*resp)[2] << 8);
    tokens.push_back("random_token=" + std::to_string(token) + " ");
    g.Send(*TXACKPacket{2, token, gwMAC, std::nullopt}.MarshalBinary());
  }
  for (auto until = std::chrono::steady_clock::now() + eventWait; std::chrono::steady_clock::now() < until;) {
    readAll();
    if (written.find("msg=\"gateway: tx ack received\" mac=aa55010203040506 " + tokens.back()) != std::string::npos)
      break;
    std::this_thread::sleep_for(2ms);
  }
  log::FlushAll();
  readAll();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  log::SetSink(&log_);
  for (const auto& token : tokens) {
    SCOPED_TRACE(token);
    size_t sent = std::string::npos;
    for (size_t at = 0; (at = written.find("msg=\"gateway: sending udp packet to gateway\"", at)) != std::string::npos; at++) {
      size_t end = written.find('\n', at);
      if (written.substr(at, end - at).find(token) != std::string::npos) {
        sent = at;
        break;
      }
    }
    size_t acked = written.find("msg=\"gateway: tx ack received\" mac=aa55010203040506 " + token);
    ASSERT_NE(sent, std::string::npos);
    ASSERT_NE(acked, std::string::npos);
    EXPECT_LT(sent, acked);
  }
}

TEST_F(BackendTest, CloseEndsLoopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(Start("[::1]:0"));
  FakeGateway g(backend_->LocalAddr());
  g.Send(pullData(2, 1));
  ASSERT_TRUE(g.Recv());
  EXPECT_FALSE(backend_->Close());
  EXPECT_EQ(log_.Count({"level=info", "msg=\"gateway: closing gateway backend\""}), 1u);
  EXPECT_EQ(log_.Count({"level=info", "msg=\"gateway: handling last packets\""}), 1u);
  gw::TXPacketBytes tx;
  tx.TXInfo.MAC = gwMAC;
  EXPECT_EQ(backend_->Send(tx), errBackendClosed);
}

// The start-up line comes once the address is bound, with the port taken.
TEST_F(BackendTest, LogsListenerAfterBindWithRealPort) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string port = std::to_string(backend_->LocalAddr().Port());
  EXPECT_NE(backend_->LocalAddr().Port(), 0);
  EXPECT_EQ(log_.Count({"msg=\"gateway: starting gateway udp listener\"", "addr=127.0.0.1:" + port + " "}), 1u);
  EXPECT_EQ(backend_->Sockets(), 2u);
}

// A receive buffer the system caps is the operator's to fix, so it is said.
// No process gets INT_MAX: without CAP_NET_ADMIN net.core.rmem_max caps it,
// with it the kernel's own limit of half that.
TEST(BackendSetup, WarnsOfReceiveBufferBelowAsked) {
  struct Case {
    int asked;
    size_t sockets;
    size_t warnings;
  };
  const Case cases[] = {{0, 1, 0}, {64 << 10, 2, 0}, {INT_MAX, 1, 1}, {INT_MAX, 3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.asked) + " on " + std::to_string(c.sockets) + " socket(s)");
    CapturedLog log;
    log::SetSink(&log);
    Backend::Options o;
    o.sockets = c.sockets;
    o.receiveBuffer = c.asked;
    auto b = Backend::NewBackend("127.0.0.1:0", nullptr, nullptr, o);
    log::SetSink(nullptr);
    ASSERT_TRUE(b);
    EXPECT_EQ(log.Count({"level=warning", "msg=\"gateway: udp receive buffer smaller than asked",
                         "asked=" + std::to_string(c.asked) + " ", "granted="}),
              c.warnings);
  }
}

TEST(BackendSetup, BindErrors) {
  CapturedLog quiet;
  log::SetSink(&quiet);
  Backend::Options o;
  o.sockets = 2;
  auto taken = Backend::NewBackend("127.0.0.1:0", nullptr, nullptr, o);
  ASSERT_TRUE(taken);
  std::string port = std::to_string((*taken)->LocalAddr().Port());
  // Names never reach the system resolver here: this one refuses them all.
  o.resolve = [](const HostPort& where, bool passive) -> Result<UDPAddr> {
    if (where.host == "no-such-host.invalid") return Unexpected(Error::New("lookup no-such-host.invalid: Name or service not known"));
    return SystemResolve(where, passive);
  };
  struct Case {
    std::string bind;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:" + port, "listen udp 127.0.0.1:" + port + ": bind: address already in use"},
      {"no-such-host.invalid:1700", "lookup no-such-host.invalid: "},
      {"[::1:1700", "address [::1:1700: missing ']' in address"},
      {"::1:1700", "address ::1:1700: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    for (size_t sockets : {1, 2}) {
      o.sockets = sockets;
      auto b = Backend::NewBackend(c.bind, nullptr, nullptr, o);
      ASSERT_FALSE(b);
      EXPECT_EQ(std::string(b.error().Text()).substr(0, c.want.size()), c.want);
    }
  }
  taken->reset();
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace ferrowick::gateway
