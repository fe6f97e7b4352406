// The whole bridge through the real processes: ferrowick between hand-made
// gateway datagrams (or ferrowick-gwsim) and the local TTN stand-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.h"
#include "tools/localnet/localnet.h"

namespace ferrowick::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Datagrams carry these eight bytes raw, while the router side sees them as "eui-" plus the same
// bytes in hex. The downlink JSON, the TX_ACK log check and the --ttn-gateway-eui options below
// repeat the hex form as literals, so a change here has to reach them too.
const std::vector<uint8_t> gatewayMAC{1, 2, 3, 4, 5, 6, 7, 8};
const std::string gatewayID = "eui-0102030405060708";

// A packet forwarder's socket on a loopback address of its own choosing.
class GatewaySocket {
 public:
  // Binds to `localIP` with port 0, so the kernel picks a free port. Giving two sockets different
  // loopback addresses lets one test show the same gateway arriving from two IPs.
  GatewaySocket(int bridgePort, const char* localIP = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, localIP, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(bridgePort));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Connecting a UDP socket fixes its peer: Send needs no address, and the kernel passes on only
    // datagrams that come from the bridge's port.
    connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~GatewaySocket() { close(fd_); }
  void Send(const std::vector<uint8_t>& d) { ::send(fd_, d.data(), d.size(), 0); }
  // The next datagram, or nothing within `timeout`.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as an empty vector, which callers read as
    // no answer.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A refused port can wake poll early with a socket error; recv then returns -1 and the result
    // is empty before the timeout is over. The 65536-byte buffer is larger than a UDP payload can
    // be, so nothing is cut off.
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_;
};

// g++ 12 warns falsely about growing a short vector once these are inlined
// (its known -Warray-bounds / -Wstringop-* misfires).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
// Lays out version, token with its low byte first, type, the optional MAC and then the body.
// datagram(2, 0x1234, 0, true) therefore starts 02 34 12 00 01 02 03.
std::vector<uint8_t> datagram(uint8_t version, uint16_t token, uint8_t type, bool withMAC,
                              const std::string& body = "") {
  std::vector<uint8_t> d{version, static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8), type};
  if (withMAC) d.insert(d.end(), gatewayMAC.begin(), gatewayMAC.end());
  d.insert(d.end(), body.begin(), body.end());
  return d;
}
std::vector<uint8_t> pushData(const std::string& body, uint16_t token = 0x1234) {
  return datagram(2, token, 0, true, body);
}
// An acknowledgement is the bare four-byte header, so ack(0x1234, 1) is 02 34 12 01. Tests compare
// whole vectors, which also catches a wrong token or trailing bytes. Type 1 answers a push (type
// 0) and type 4 answers a pull (type 2).
std::vector<uint8_t> ack(uint16_t token, uint8_t type) { return datagram(2, token, type, false); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The Z in the format is literal text, so the broken-down time has to come from gmtime_r and not
// from local time. The result is 20 characters and fits the buffer with its terminator.
std::string utcNow() {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The needle moves into the closure, so the predicate stays valid after the caller's temporary
// string is gone.
auto contains(std::string needle) {
  return [needle = std::move(needle)](const std::string& l) { return l.find(needle) != std::string::npos; };
}

// The local TTN stand-in as a process, with its events parsed.
class Localnet {
 public:
  explicit Localnet(std::vector<std::string> extra = {}, std::string router = "127.0.0.1:0") {
    std::vector<std::string> argv{LOCALNET_BINARY, "--router", router, "--discovery", "127.0.0.1:0",
                                  "--account", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv);
    auto ready = proc->WaitStdout(contains("\"event\":\"ready\""));
    if (!ready) throw std::runtime_error("localnet did not start");
    json r = json::parse(*ready);
    routerAddr = r["router"];
    discoveryAddr = r["discovery"];
    accountAddr = r["account"];
  }
  // The first event of `kind` (and gateway `id`, when given) that `match` accepts.
  std::optional<json> WaitEvent(const std::string& kind, const std::function<bool(const json&)>& match = nullptr,
                                std::chrono::milliseconds timeout = 20s) {
    auto line = proc->WaitStdout(
        [&](const std::string& l) {
          // With exceptions off, a line that is not JSON becomes a discarded value and is skipped.
          // The kind is compared before `match` runs, so `match` can rely on the fields of that
          // kind of event.
          json j = json::parse(l, nullptr, false);
          return !j.is_discarded() && j.value("event", "") == kind && (!match || match(j));
        },
        timeout);
    if (!line) return std::nullopt;
    // The matcher's parsed value is gone when the wait returns, so the winning line is parsed
    // again.
    return json::parse(*line);
  }
  // Counts the lines seen so far without waiting. A test that expects an exact number first has to
  // wait for the events, or leave time for a surplus one to show up.
  size_t CountEvents(const std::string& kind) {
    size_t n = 0;
    for (const auto& l : proc->StdoutLines()) {
      json j = json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == kind) n++;
    }
    return n;
  }
  std::unique_ptr<Process> proc;
  std::string routerAddr, discoveryAddr, accountAddr;
};

class Bridge {
 public:
  Bridge(const Localnet& net, std::vector<std::string> extra = {}, bool discovery = true) {
    args = {"--ttn-account-server", "http://" + net.accountAddr};
    if (discovery) {
      // The bridge has to look up the name "dev" at the discovery server to find the router.
      args.insert(args.end(), {"--ttn-discovery-server", net.discoveryAddr, "--ttn-router", "dev"});
    } else {
      args.insert(args.end(), {"--ttn-discovery-server", "", "--ttn-router", net.routerAddr});
    }
    args.insert(args.end(), extra.begin(), extra.end());
  }
  // Starts the bridge on port 0 and reads the port it bound from its
  // listener line, which comes once the sockets are bound; an empty
  // PUSH_DATA (no effect but its PUSH_ACK) then shows that it answers.
  bool WaitListening() {
    std::vector<std::string> argv{FERROWICK_BINARY, "--udp-bind", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    proc = std::make_unique<Process>(argv);
    auto line = proc->WaitStderr(contains("gateway: starting gateway udp listener"));
    if (!line) return false;
    const std::string key = "addr=127.0.0.1:";
    size_t at = line->find(key);
    if (at == std::string::npos) return false;
    // atoi stops at the first character that is not a digit, so text after the port does no harm.
    // With no digits it gives 0, which the next check turns into a failure.
    udpPort = std::atoi(line->c_str() + at + key.size());
    if (udpPort <= 0) return false;
    // The probe has a socket of its own, so late acknowledgements of repeated probes cannot land
    // in the socket a test reads from.
    GatewaySocket probe(udpPort);
    // UDP may drop a probe, so it is resent, up to 100 times at 100 ms each, about 10 s in all. A
    // bridge that has exited ends the loop early.
    for (int i = 0; i < 100; i++) {
      probe.Send(pushData("{}", 0x0101));
      if (!probe.Receive(100ms).empty()) return true;
      if (proc->Wait(0ms) >= 0) break;
    }
    return false;
  }
  std::vector<std::string> args;
  std::unique_ptr<Process> proc;
  int udpPort = 0;
};

// Sends a frame with a failed CRC and a good one in a single PUSH_DATA. The bad one comes first,
// so a bridge that gave up on the datagram at that point would lose the good one and fail here.
TEST(Bridge, UplinkArrivesWithEveryFieldAndBadCRCDoesNotHideGoodFrames) {
  Localnet net;
  Bridge bridge(net);
  ASSERT_TRUE(bridge.WaitListening());
  GatewaySocket gw(bridge.udpPort);

  // The frame carries the current time so that the router's timestamp can be checked against the
  // clock further down.
  std::string good = R"({"time":")" + utcNow() +
                     R"(","tmst":3512348611,"chan":2,"rfch":1,"freq":868.3,"stat":1,"modu":"LORA","datr":"SF9BW125","codr":"4/5","lsnr":7.5,"rssi":-42,"size":3,"data":"QAEC"})";
  std::string badCRC =
      R"({"tmst":1,"chan":0,"rfch":0,"freq":868.1,"stat":-1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":1,"rssi":-100,"size":1,"data":"/w=="})";
  gw.Send(pushData(R"({"rxpk":[)" + badCRC + "," + good + "]}"));
  EXPECT_EQ(gw.Receive(), ack(0x1234, 1));

  auto up = net.WaitEvent("uplink");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["id"], gatewayID);
  EXPECT_EQ((*up)["token"], localnet::TokenPrint("token"));  // the placeholder of a gateway without credentials
  const json& m = (*up)["message"];
  EXPECT_EQ(m["payload"], "QAEC");
  EXPECT_EQ(m["protocol_metadata"]["lorawan"]["data_rate"], "SF9BW125");
  EXPECT_EQ(m["protocol_metadata"]["lorawan"]["coding_rate"], "4/5");
  // The default accepts a message that leaves the modulation out as well as one that says LORA.
  EXPECT_EQ(m["protocol_metadata"]["lorawan"].value("modulation", "LORA"), "LORA");
  const json& g = m["gateway_metadata"];
  EXPECT_EQ(g["gateway_id"], gatewayID);
  // This value is above 2147483647, so it would come out wrong if the counter passed through a
  // signed 32-bit integer.
  EXPECT_EQ(g["timestamp"], 3512348611u);
  EXPECT_EQ(g["rf_chain"], 1);
  EXPECT_EQ(g["channel"], 2);
  EXPECT_EQ(g["frequency"], "868300000");
  EXPECT_EQ(g["rssi"], -42);
  EXPECT_EQ(g["snr"], 7.5);
  // Nanoseconds since the epoch, cut down to seconds; the 60 s margin covers the time spent
  // between building the frame and this check.
  int64_t ns = std::stoll(g["time"].get<std::string>());
  EXPECT_LT(std::abs(ns / 1000000000 - static_cast<int64_t>(time(nullptr))), 60);

  EXPECT_TRUE(bridge.proc->WaitStderr(contains("level=warning msg=\"gateway: invalid packet CRC: -1\"")));
  std::this_thread::sleep_for(300ms);  // room for a wrongly forwarded second uplink to show up
  EXPECT_EQ(net.CountEvents("uplink"), 1u);

  // Without injections the status carries none of them.
  gw.Send(pushData(R"({"stat":{"time":"2026-12-22 01:28:44 GMT","rxnb":3,"rxok":2,"pfrm":"test","mail":"","desc":""}})", 0x2222));
  // The new token tells this acknowledgement apart from the one for the uplink.
  EXPECT_EQ(gw.Receive(), ack(0x2222, 1));
  auto st = net.WaitEvent("status");
  ASSERT_TRUE(st);
  // These check that the keys are absent, which is stricter than finding them empty or zero.
  EXPECT_FALSE((*st)["message"].contains("bridge"));
  EXPECT_FALSE((*st)["message"].contains("region"));
  EXPECT_FALSE((*st)["message"].contains("rtt"));
  EXPECT_FALSE((*st)["message"].contains("gps"));
}

TEST(Bridge, StatBecomesStatusWithIPListAndInjectedValues) {
  Localnet net;
  Bridge bridge(net, {"--ttn-inject-bridge", "br-1", "--ttn-inject-region", "EU_863_870", "--ttn-inject-rtt", "7"});
  ASSERT_TRUE(bridge.WaitListening());
  GatewaySocket pull(bridge.udpPort, "127.0.0.1");
  GatewaySocket push(bridge.udpPort, "127.0.0.2");
  pull.Send(datagram(2, 0x5555, 2, true));
  // Waiting for the PULL_ACK makes sure the bridge has handled the pull before the stat arrives;
  // otherwise the pull address might be missing from the list.
  EXPECT_EQ(pull.Receive(), ack(0x5555, 4));
  push.Send(pushData(
      R"({"stat":{"time":"2026-12-22 01:28:44 GMT","lati":52.25,"long":4.5,"alti":12,"rxnb":10,"rxok":9,"rxfw":9,"ackr":100.0,"dwnb":0,"txnb":0,"pfrm":"IMST + Rpi","mail":"ops@example.org","desc":"roof"}})"));
  EXPECT_EQ(push.Receive(), ack(0x1234, 1));
  auto st = net.WaitEvent("status");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["id"], gatewayID);
  const json& m = (*st)["message"];
  EXPECT_EQ(m["ip"], json::array({"127.0.0.2", "127.0.0.1"}));  // the PUSH_DATA sender first
  EXPECT_EQ(m["bridge"], "br-1");
  EXPECT_EQ(m["region"], "EU_863_870");
  EXPECT_EQ(m["rtt"], 7);
  EXPECT_EQ(m["platform"], "IMST + Rpi");
  EXPECT_EQ(m["contact_email"], "ops@example.org");
  EXPECT_EQ(m["description"], "roof");
  EXPECT_EQ(m["rx_in"], 10);
  EXPECT_EQ(m["rx_ok"], 9);
  EXPECT_EQ(m["time"], "1797902924000000000");  // 2026-12-22T01:28:44Z
  // 52.25 and 4.5 are exact in binary floating point, so plain equality holds even if they pass
  // through 32-bit floats.
  EXPECT_EQ(m["gps"]["latitude"], 52.25);
  EXPECT_EQ(m["gps"]["longitude"], 4.5);
  EXPECT_EQ(m["gps"]["altitude"], 12);
}

// Follows one gateway from its first pull through a downlink and a TX_ACK to SIGTERM. The steps
// build on each other: without the subscription no downlink could arrive.
TEST(Bridge, FirstPullSubscribesDownlinkComesOutAndShutdownIsOrderly) {
  Localnet net;
  Bridge bridge(net);
  ASSERT_TRUE(bridge.WaitListening());
  GatewaySocket gw(bridge.udpPort);
  gw.Send(datagram(2, 0x3412, 2, true));
  EXPECT_EQ(gw.Receive(), ack(0x3412, 4));
  ASSERT_TRUE(net.WaitEvent("subscribe", [](const json& j) { return j["id"] == gatewayID; }));
  gw.Send(datagram(2, 0x3413, 2, true));  // a second pull does not subscribe again
  EXPECT_EQ(gw.Receive(), ack(0x3413, 4));

  // The stream may still be opening on the router side; send until a
  // PULL_RESP comes back.
  std::string down =
      R"({"id":"eui-0102030405060708","message":{"payload":"YAEC","protocol_configuration":{"lorawan":{"modulation":"LORA","data_rate":"SF9BW125","coding_rate":"4/5"}},"gateway_configuration":{"timestamp":1000,"frequency":"869525000","power":14}}})";
  std::vector<uint8_t> resp;
  // Up to 50 tries of 200 ms give the stream about 10 s. Several downlinks may get through, and
  // the extra ones stay unread, which is harmless because nothing reads `gw` after this loop.
  for (int i = 0; i < 50 && resp.empty(); i++) {
    net.proc->WriteStdin(down + "\n");
    resp = gw.Receive(200ms);
  }
  // Guards the header indexes below and the body that starts at offset 4; a PULL_RESP has no MAC.
  ASSERT_GT(resp.size(), 4u);
  EXPECT_EQ(resp[0], 2);  // bytes 1-2 are the downlink's own token
  EXPECT_EQ(resp[3], 3);
  // The comparison is on text, so key order and number format count too. 869525000 Hz turns into
  // 869.525 MHz, size 3 is the decoded length of "YAEC", and the bridge adds `ipol` itself, as the
  // downlink message does not carry it.
  EXPECT_EQ(std::string(resp.begin() + 4, resp.end()),
            R"({"txpk":{"imme":false,"tmst":1000,"freq":869.525,"rfch":0,"powe":14,"modu":"LORA","datr":"SF9BW125","codr":"4/5","ipol":true,"size":3,"data":"YAEC"}})");
  EXPECT_EQ(net.CountEvents("subscribe"), 1u);

  // Token 0x0777 is 7*256 + 7*16 + 7 = 1911, the decimal number expected in the log line.
  gw.Send(datagram(2, 0x0777, 5, true, R"({"txpk_ack":{"error":"TOO_LATE"}})"));
  EXPECT_TRUE(bridge.proc->WaitStderr([](const std::string& l) {
    return l.find("level=error msg=\"gateway: tx ack received\" error=\"TOO_LATE\" mac=0102030405060708 random_token=1911") !=
           std::string::npos;
  }));

  bridge.proc->Signal(SIGTERM);
  // Status 0 shows that the bridge handled the signal and ran to its end.
  EXPECT_EQ(bridge.proc->Wait(), 0);
  std::vector<std::string> order = {"level=info msg=\"signal received\" signal=terminated",
                                    "level=warning msg=\"shutting down server\"",
                                    "msg=\"gateway: closing gateway backend\"", "msg=\"gateway: handling last packets\""};
  auto lines = bridge.proc->StderrLines();
  size_t at = 0;
  for (const auto& want : order) {
    SCOPED_TRACE(want);
    // Each search starts at the line where the previous message was found, so the messages have to
    // appear in this order, while other lines may stand between them.
    auto it = std::find_if(lines.begin() + static_cast<long>(at), lines.end(), contains(want));
    ASSERT_NE(it, lines.end());
    at = static_cast<size_t>(it - lines.begin());
  }
  // The TTN side closes last: the router sees the downlink stream end.
  EXPECT_TRUE(net.WaitEvent("unsubscribe", [](const json& j) { return j["id"] == gatewayID; }));
}

// The bridge starts with one token and the account server holds another. The router has to see the
// account's token, under the configured ID in place of the one made from the MAC.
TEST(Bridge, ConfiguredGatewayPresentsItsAccountToken) {
  Localnet net({"--gateway", "id=my-gw,token=acc-token,access-token=acc-token,brand=Acme,model=X1"});
  Bridge bridge(net, {"--ttn-gateway-eui", "0102030405060708", "--ttn-gateway-id", "my-gw", "--ttn-gateway-token",
                      "given-token"});
  ASSERT_TRUE(bridge.WaitListening());
  auto account = net.WaitEvent("account");
  ASSERT_TRUE(account);
  EXPECT_EQ((*account)["path"], "/api/v2/gateways/my-gw");
  EXPECT_EQ((*account)["auth"], "bearer");
  GatewaySocket gw(bridge.udpPort);
  // `pfrm` is empty here, so the platform in the status can only come from the account's brand and
  // model.
  gw.Send(pushData(R"({"stat":{"time":"2026-12-22 01:28:44 GMT","rxnb":1,"rxok":1,"pfrm":"","mail":"","desc":""}})"));
  EXPECT_EQ(gw.Receive(), ack(0x1234, 1));
  auto st = net.WaitEvent("status");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["id"], "my-gw");
  EXPECT_EQ((*st)["token"], localnet::TokenPrint("acc-token"));
  EXPECT_EQ((*st)["message"]["platform"], "Acme X1");  // completed from the account settings
  // Neither the bridge nor the stand-in shows a token.
  for (const auto& lines : {bridge.proc->StderrLines(), net.proc->StdoutLines()}) {
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("acc-token"), std::string::npos) << l;
      EXPECT_EQ(l.find("given-token"), std::string::npos) << l;
    }
  }
}

// An EUI and a token without --ttn-gateway-id do not configure a gateway: the status falls back to
// the ID made from the MAC and to the placeholder token.
TEST(Bridge, GatewayOptionsWithoutIDAreIgnored) {
  Localnet net;
  Bridge bridge(net, {"--ttn-gateway-eui", "0102030405060708", "--ttn-gateway-token", "given-token"});
  ASSERT_TRUE(bridge.WaitListening());
  GatewaySocket gw(bridge.udpPort);
  gw.Send(pushData(R"({"stat":{"time":"2026-12-22 01:28:44 GMT","rxnb":1,"rxok":1,"pfrm":"","mail":"","desc":""}})"));
  EXPECT_EQ(gw.Receive(), ack(0x1234, 1));
  auto st = net.WaitEvent("status");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["id"], gatewayID);
  EXPECT_EQ((*st)["token"], localnet::TokenPrint("token"));
}

TEST(Bridge, RouterRestartIsReconnectedWithoutLosingQueuedUplinks) {
  auto first = std::make_unique<Localnet>();
  std::string router = first->routerAddr;
  Bridge bridge(*first, {}, false);
  ASSERT_TRUE(bridge.WaitListening());
  GatewaySocket gw(bridge.udpPort);
  // `n` serves as both timestamp and token, so one number identifies a frame in the
  // acknowledgement and at the router. For n = 2 the acknowledgement is 02 02 00 01.
  auto uplink = [&](int n) {
    std::string body = R"({"rxpk":[{"tmst":)" + std::to_string(n) +
                       R"(,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":5,"rssi":-50,"size":1,"data":"AQ=="}]})";
    gw.Send(pushData(body, static_cast<uint16_t>(n)));
    return gw.Receive() == ack(static_cast<uint16_t>(n), 1);
  };
  ASSERT_TRUE(uplink(1));
  // The first uplink has to reach the router before it is stopped, so that the test breaks a
  // working stream and not one still being opened.
  ASSERT_TRUE(first->WaitEvent("uplink"));

  first.reset();  // the router goes away
  // The acknowledgements also show that the bridge keeps answering the gateway while it has no
  // router.
  for (int n = 2; n <= 6; n++) ASSERT_TRUE(uplink(n));  // within the stream's queue of 10

  Localnet second({}, router);
  for (int n = 2; n <= 6; n++) {
    SCOPED_TRACE(n);
    // The wait is longer than the default because the bridge has to reconnect first. A missing
    // timestamp reads as 0, which matches none of 2 to 6.
    EXPECT_TRUE(second.WaitEvent(
        "uplink", [n](const json& j) { return j["message"]["gateway_metadata"].value("timestamp", 0) == n; }, 30s));
  }
}

TEST(Bridge, StartUpFailuresExitWithStatusOne) {
  Localnet net;
  {
    // A router the discovery server does not know.
    Process p({FERROWICK_BINARY, "--udp-bind", "127.0.0.1:0", "--ttn-discovery-server", net.discoveryAddr,
               "--ttn-router", "no-such-router", "--ttn-account-server", ""});
    EXPECT_EQ(p.Wait(30s), 1);
    EXPECT_TRUE(p.WaitStderr(contains("level=fatal msg=\"could not setup ttn backend: ")));
  }
  // Takes a free UDP port and holds it until the end of the test, so that the bridge's own bind on
  // that port has to fail.
  int busy = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  // From here on this string hides the bind function, so the call to it has to stay above.
  std::string bind = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Both levels must exit with 1; level 4 also logs the reason, while level 0 leaves standard
  // error empty.
  for (const char* level : {"4", "0"}) {
    SCOPED_TRACE(level);
    Process p({FERROWICK_BINARY, "--udp-bind", bind, "--ttn-discovery-server", net.discoveryAddr,
               "--ttn-account-server", "", "--log-level", level});
    EXPECT_EQ(p.Wait(30s), 1);
    // The predicate accepts nothing, so this waits for the stream to end, or 5 s, before the lines
    // are taken. Otherwise the empty check could pass too early.
    p.WaitStderr([](const std::string&) { return false; }, 5s);
    auto lines = p.StderrLines();
    if (std::string(level) == "0") {
      // gtest evaluates the streamed part only when the check fails, and then there is a first
      // line to show.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              contains("level=fatal msg=\"could not setup gateway backend: listen udp " + bind +
                                       ": bind: address already in use\"")));
    }
  }
  close(busy);
}

// Runs the simulator against an echoing router and compares its printed summary with the events
// seen on the router side.
TEST(Bridge, SimulatedGatewayRoundTrip) {
  Localnet net({"--echo-downlink"});
  Bridge bridge(net);
  ASSERT_TRUE(bridge.WaitListening());
  // Sending for a fixed time, not a count: the simulator stops once the
  // last acknowledgement is in, and the last uplink's downlink needs the
  // rest of the time to come back.
  Process sim({GWSIM_BINARY, "--bridge", "127.0.0.1:" + std::to_string(bridge.udpPort), "--rate", "2",
               "--duration", "3", "--stat-interval", "0", "--linger", "2"});
  EXPECT_EQ(sim.Wait(30s), 0);
  sim.WaitStdout([](const std::string&) { return false; }, 5s);
  std::string summary;
  for (const auto& l : sim.StdoutLines()) summary += l + "\n";
  // Takes the first number after the first occurrence of the label, or -1 when the label is
  // missing. Blanks at the start of a label are part of the match.
  auto count = [&](const std::string& label) {
    size_t at = summary.find(label);
    if (at == std::string::npos) return -1;
    return std::stoi(summary.substr(summary.find_first_of("0123456789", at)));
  };
  int pushes = count("  PUSH_DATA");
  // Rate 2 over duration 3 gives about 6 uplinks; asking for 5 allows for timing at the edges.
  ASSERT_GE(pushes, 5) << summary;
  EXPECT_EQ(count("PUSH_ACK received"), pushes) << summary;
  EXPECT_EQ(count("PULL_ACK received"), 1) << summary;
  // This holds only while stat packets are off, since a stat would add a PUSH_DATA without an
  // uplink. The empty probe from WaitListening yields no uplink either.
  EXPECT_EQ(net.CountEvents("uplink"), static_cast<size_t>(pushes));
  // The router can answer only once the gateway's Subscribe stream, opened on
  // its first pull, is up: the first uplink may race it, the later ones not.
  int pullResps = count("PULL_RESP received");
  EXPECT_GE(pullResps, pushes - 1) << summary;
  // More responses than uplinks would mean that a downlink was delivered twice.
  EXPECT_LE(pullResps, pushes) << summary;
  EXPECT_EQ(count("  TX_ACK"), pullResps) << summary;
  EXPECT_TRUE(bridge.proc->WaitStderr(contains("msg=\"gateway: tx ack received\"")));
}

}  // namespace
}  // namespace ferrowick::e2e
