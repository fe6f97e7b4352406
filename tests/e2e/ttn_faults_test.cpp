// The TTN side under faults, as an operator meets them: the real bridge
// against a router or discovery server that cannot be reached.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <fstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tests/e2e/netns.h"
#include "tests/e2e/process.h"

namespace ferrowick::e2e {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// While the discovery server or router cannot be reached, each failed dial
// is a warning naming the address and the next back-off, and a signal ends
// the process at once with status 0.
TEST(TTNFaults, StartupWaitingOnTheNetworkSaysWhyAndCanBeStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {"discovery server refuses", {"--ttn-discovery-server", "127.0.0.1:%d"}, SIGTERM},
      {"router refuses", {"--ttn-discovery-server", "", "--ttn-router", "127.0.0.1:%d"}, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort(false);  // nothing listens there
    std::vector<std::string> argv{FERROWICK_BINARY, "--udp-bind", "127.0.0.1:0"};
    for (std::string a : c.args) {
      if (auto at = a.find("%d"); at != std::string::npos) a.replace(at, 2, std::to_string(port));
      argv.push_back(a);
    }
    Process p(argv);
    std::string addr = "addr=\"127.0.0.1:" + std::to_string(port) + "\"";
    auto line = p.WaitStderr([&](const std::string& l) {
      return has(l, "level=warning msg=\"could not connect to gRPC server, retrying\"") &&
             has(l, addr.c_str());
    });
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(has(*line, "backoff_ms=")) << *line;
    EXPECT_TRUE(has(*line, "error=")) << *line;
    p.Signal(c.sig);
    EXPECT_EQ(p.Wait(2s), 0);
    EXPECT_TRUE(p.WaitStderr([](const std::string& l) { return has(l, "msg=\"signal received\""); },
                             1s));
  }
}


#ifdef LOCALNET_BINARY

// A silent cut of the router's path, in a network namespace of the test's
// own with nftables dropping packets (no reset, as a lost NAT entry or a
// cut link would): one gateway sends a numbered uplink every quarter of a
// second throughout and polls for downlinks, which the stand-in answers to
// every uplink.
class RouterCut {
 public:
  using Clock = std::chrono::steady_clock;

  // What happened, in seconds from the cut (for a cut that ends, from its
  // end for the resume).
  struct Figures {
    double notice = -1;  // the bridge's first word of failed streams
    double resume = -1;  // the first uplink sent after the cut reaches the router
    size_t ackedDuringCut = 0;
    size_t deliveredOfThose = 0;
    size_t youngNotDelivered = 0;  // acknowledged, younger than the queue's age at the resume, lost
    size_t repeats = 0;            // uplink events beyond the first of each number
    bool downlinkAfterResume = false;
  };

  std::string Setup() {
    if (geteuid() != 0) return "needs root for network namespaces";
    if (FindProgram("nft").empty()) return "needs nft (Debian package nftables)";
    ns_ = std::make_unique<Namespaces>(std::vector<std::string>{"cut"});
    if (!ns_->Error().empty()) return "no network namespace: " + ns_->Error();
    std::string out;
    if (!ns_->Run("cut", {"nft", "add", "table", "inet", "cut"}, &out) ||
        !ns_->Run("cut", {"nft", "add", "chain", "inet", "cut", "out",
                          "{ type filter hook output priority 0; policy accept; }"}, &out)) {
      return "nft refused: " + ns_->Error();
    }
    net_ = std::make_unique<Process>(
        ns_->Exec("cut", {LOCALNET_BINARY, "--router", "127.0.0.1:0", "--discovery", "127.0.0.1:0",
                          "--account", "127.0.0.1:0", "--echo-downlink"}),
        std::map<std::string, std::string>{}, [this](const std::string& l) { onEvent(l); });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return !routerAddr_.empty(); })) return "localnet did not start";
    return "";
  }

  // Starts the bridge and the gateway; true once an uplink went through.
  bool Start() {
    bridge_ = std::make_unique<Process>(ns_->Exec(
        "cut", {FERROWICK_BINARY, "--udp-bind", "127.0.0.1:0", "--ttn-discovery-server", "",
                "--ttn-router", routerAddr_, "--ttn-account-server", "http://" + accountAddr_}));
    auto line = bridge_->WaitStderr(
        [](const std::string& l) { return has(l, "gateway: starting gateway udp listener"); });
    if (!line) return false;
    auto at = line->find("addr=127.0.0.1:");
    if (at == std::string::npos) return false;
    const int port = std::atoi(line->c_str() + at + 15);
    for (int* fd : {&push_, &pull_}) {
      *fd = ns_->Socket("cut", SOCK_DGRAM);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (*fd < 0 || connect(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    sender_ = std::thread([this] { send(); });
    receiver_ = std::thread([this] { receive(); });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return !delivered_.empty(); });
  }

  ~RouterCut() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
    if (push_ >= 0) close(push_);
    if (pull_ >= 0) close(pull_);
  }

  // The bridge's connection to the router, dropped for good; new ones pass.
  bool CutEstablished() {
    // The bridge's own view of its namespace's sockets: its connection is
    // the established one whose far end is the router's port.
    const int router = std::atoi(routerPort_.c_str());
    int local = -1;
    for (const char* table : {"tcp", "tcp6"}) {
      std::ifstream in("/proc/" + std::to_string(bridge_->Pid()) + "/net/" + table);
      std::string line;
      std::getline(in, line);  // the header
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localAddr, remoteAddr, state;
        fields >> slot >> localAddr >> remoteAddr >> state;
        auto portOf = [](const std::string& a) {
          return static_cast<int>(std::stoul(a.substr(a.rfind(':') + 1), nullptr, 16));
        };
        if (state == "01" && portOf(remoteAddr) == router) local = portOf(localAddr);
      }
    }
    if (local < 0) return false;
    mark();
    return drop({"tcp", "sport", std::to_string(local)}) && drop({"tcp", "dport", std::to_string(local)});
  }

  // Every packet to or from the router dropped, until Lift.
  bool CutAll() {
    mark();
    return drop({"tcp", "sport", routerPort_}) && drop({"tcp", "dport", routerPort_});
  }
  std::string Error() const { return ns_->Error() + " (router port " + routerPort_ + ")"; }
  bool Lift() {
    liftedAt_ = Clock::now();
    return ns_->Run("cut", {"nft", "flush", "chain", "inet", "cut", "out"});
  }

  // Lets the traffic run for `after` more, stops the gateway, lets the
  // bridge deliver what it holds, and works out the figures.
  Figures Finish(std::chrono::seconds after) {
    std::this_thread::sleep_for(after);
    stop_ = true;
    sender_.join();
    std::this_thread::sleep_for(5s);
    stopRecv_ = true;
    receiver_.join();
    Figures f;
    std::lock_guard lock(mu_);
    const auto from = liftedAt_ ? *liftedAt_ : cutAt_;
    auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    if (noticeAt_) f.notice = secs(*noticeAt_ - cutAt_);
    std::optional<Clock::time_point> resumedAt;
    for (const auto& [n, at] : delivered_) {
      if (sentAt_.count(n) && sentAt_[n] > cutAt_ && (!resumedAt || at < *resumedAt) && at > from)
        resumedAt = at;
    }
    if (resumedAt) f.resume = secs(*resumedAt - from);
    const auto cutEnd = resumedAt ? *resumedAt : Clock::now();
    for (const auto& [n, ackAt] : ackedAt_) {
      if (sentAt_[n] < cutAt_ || sentAt_[n] > cutEnd) continue;
      f.ackedDuringCut++;
      if (delivered_.count(n)) {
        f.deliveredOfThose++;
      } else if (cutEnd - sentAt_[n] < kQueueAge - 2s) {
        f.youngNotDelivered++;
      }
    }
    f.repeats = events_ - delivered_.size();
    f.downlinkAfterResume = resumedAt && lastDownlinkAt_ && *lastDownlinkAt_ > *resumedAt;
    return f;
  }

  void WatchNotice() {
    noticeWatch_ = std::thread([this] {
      auto line = bridge_->WaitStderr(
          [](const std::string& l) { return has(l, "router streams failed") || has(l, "router: stream failed"); },
          120s);
      std::lock_guard lock(mu_);
      if (line) noticeAt_ = Clock::now();
    });
  }
  void JoinNotice() {
    if (noticeWatch_.joinable()) noticeWatch_.join();
  }

  static constexpr auto kQueueAge = std::chrono::seconds(30);

 private:
  static bool has(const std::string& l, const char* text) { return l.find(text) != std::string::npos; }

  void mark() {
    std::lock_guard lock(mu_);
    cutAt_ = Clock::now();
  }
  bool drop(std::vector<std::string> match) {
    std::vector<std::string> argv{"nft", "add", "rule", "inet", "cut", "out"};
    argv.insert(argv.end(), match.begin(), match.end());
    argv.push_back("drop");
    return ns_->Run("cut", argv);
  }

  void onEvent(const std::string& l) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded()) return;
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    const std::string event = j.value("event", "");
    if (event == "ready") {
      routerAddr_ = j["router"];
      accountAddr_ = j["account"];
      routerPort_ = routerAddr_.substr(routerAddr_.rfind(':') + 1);
    } else if (event == "uplink") {
      const std::string payload = j["message"].value("payload", "");
      // "QA" + the number in 4 base64 digits of 3 bytes: see send.
      int n = -1;
      if (payload.size() == 8) n = decode(payload);
      if (n >= 0) {
        events_++;
        delivered_.emplace(n, now);
      }
    }
    cv_.notify_all();
  }

  static int decode(const std::string& b64) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t v = 0;
    for (size_t i = 4; i < 8; i++) {
      auto d = digits.find(b64[i]);
      if (d == std::string::npos) return -1;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    return static_cast<int>(v & 0xffff);
  }
  static std::string encode(int n) {
    // 0x40 0x00 0x00 | 0x00 hi lo: two groups of three bytes.
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t first = 0x400000, second = static_cast<uint32_t>(n) & 0xffff;
    std::string out;
    for (uint32_t v : {first, second})
      for (int shift = 18; shift >= 0; shift -= 6) out += digits[(v >> shift) & 63];
    return out;
  }

  void send() {
    const std::vector<uint8_t> mac{1, 2, 3, 4, 5, 6, 7, 8};
    auto datagram = [&](uint16_t token, uint8_t type, const std::string& body) {
      std::string d(12 + body.size(), '\0');
      d[0] = 2;
      d[1] = static_cast<char>(token & 0xff);
      d[2] = static_cast<char>(token >> 8);
      d[3] = static_cast<char>(type);
      for (size_t i = 0; i < mac.size(); i++) d[4 + i] = static_cast<char>(mac[i]);
      d.replace(12, body.size(), body);
      return d;
    };
    // Bounded: at most 10 minutes of traffic.
    for (int n = 1; n < 2400 && !stop_; n++) {
      if (n % 8 == 1) {
        auto d = datagram(0xffff, 2, "");
        (void)::send(pull_, d.data(), d.size(), 0);
      }
      std::string rxpk = R"({"rxpk":[{"tmst":)" + std::to_string(n) +
                         R"(,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":7,"rssi":-40,"size":6,"data":")" +
                         encode(n) + "\"}]}";
      auto d = datagram(static_cast<uint16_t>(n), 0, rxpk);
      {
        std::lock_guard lock(mu_);
        sentAt_[n] = Clock::now();
      }
      (void)::send(push_, d.data(), d.size(), 0);
      std::this_thread::sleep_for(250ms);
    }
  }

  void receive() {
    std::vector<uint8_t> buf(65536);
    while (!stopRecv_) {
      pollfd p[2] = {{push_, POLLIN, 0}, {pull_, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (auto& q : p) {
        if (!(q.revents & POLLIN)) continue;
        ssize_t got = ::recv(q.fd, buf.data(), buf.size(), 0);
        if (got < 4) continue;
        const int token = buf[1] | (buf[2] << 8);
        std::lock_guard lock(mu_);
        if (buf[3] == 1) ackedAt_.emplace(token, Clock::now());  // PUSH_ACK
        if (buf[3] == 3) lastDownlinkAt_ = Clock::now();         // PULL_RESP
      }
    }
  }

  std::unique_ptr<Namespaces> ns_;
  std::unique_ptr<Process> net_, bridge_;
  int push_ = -1, pull_ = -1;
  std::thread sender_, receiver_, noticeWatch_;
  std::atomic<bool> stop_{false}, stopRecv_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string routerAddr_, accountAddr_, routerPort_;  // guarded by mu_
  std::map<int, Clock::time_point> sentAt_, ackedAt_;  // guarded by mu_
  std::map<int, Clock::time_point> delivered_;         // first delivery; guarded by mu_
  size_t events_ = 0;                                  // guarded by mu_
  Clock::time_point cutAt_{};                          // guarded by mu_
  std::optional<Clock::time_point> liftedAt_, noticeAt_, lastDownlinkAt_;  // guarded by mu_
};

void report(const char* name, const RouterCut::Figures& f) {
  std::printf(
      "%s: noticed after %.1f s, uplinks resumed after %.1f s; acknowledged during the cut %zu, "
      "delivered %zu, repeats %zu, young ones lost %zu; downlink after the resume: %s\n",
      name, f.notice, f.resume, f.ackedDuringCut, f.deliveredOfThose, f.repeats, f.youngNotDelivered,
      f.downlinkAfterResume ? "yes" : "no");
}

// The established connection's packets dropped for good, new connections
// allowed: the keepalive timeout (20 s) ends the connection, the streams
// reopen on a new one, and what the dead one swallowed is written again.
TEST(TTNFaults, EstablishedRouterConnectionCutForGood) {
  RouterCut cut;
  if (auto why = cut.Setup(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(cut.Start());
  ASSERT_TRUE(cut.CutEstablished()) << cut.Error();
  cut.WatchNotice();
  auto f = cut.Finish(35s);
  cut.JoinNotice();
  report("established connection cut", f);
  EXPECT_GE(f.notice, 0);
  EXPECT_LE(f.notice, 20 + 2 + 5);  // the timeout, a margin, the report's tick
  EXPECT_GE(f.resume, 0);
  EXPECT_LE(f.resume, 30);
  EXPECT_GT(f.ackedDuringCut, 0u);
  EXPECT_EQ(f.youngNotDelivered, 0u);
  EXPECT_TRUE(f.downlinkAfterResume);
}

// Every router packet dropped for a while, then allowed again. The cut is
// shorter than a real outage (the environment's FERROWICK_TEST_CUT_SECONDS
// sets it, 60 for the measurement by hand).
TEST(TTNFaults, RouterPathCutThenRestored) {
  int seconds = 25;
  if (const char* e = std::getenv("FERROWICK_TEST_CUT_SECONDS")) seconds = std::atoi(e);
  RouterCut cut;
  if (auto why = cut.Setup(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(cut.Start());
  ASSERT_TRUE(cut.CutAll()) << cut.Error();
  cut.WatchNotice();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ASSERT_TRUE(cut.Lift());
  auto f = cut.Finish(25s);
  cut.JoinNotice();
  report("router path cut and restored", f);
  EXPECT_GE(f.notice, 0);
  EXPECT_LE(f.notice, 20 + 2 + 5);
  EXPECT_GE(f.resume, 0);
  EXPECT_LE(f.resume, 20);
  EXPECT_GT(f.ackedDuringCut, 0u);
  EXPECT_EQ(f.youngNotDelivered, 0u);
  EXPECT_TRUE(f.downlinkAfterResume);
}

#endif

}  // namespace
}  // namespace ferrowick::e2e
