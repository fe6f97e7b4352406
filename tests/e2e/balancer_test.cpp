// Two bridges behind nginx's UDP load balancer, built from deploy/nginx/ as
// it stands, in network namespaces of their own:
//
//   gw   six gateways, 10.17.1.7-12, each with a PUSH and a PULL socket
//   lb   nginx on 10.17.1.254:1700 (gateway side), 10.17.2.254 (bridge side)
//   srv  bridges br-a on 10.17.2.1:1700 and br-b on 10.17.2.2:1700, and the
//        local TTN stand-in on 127.0.0.1 (echoing every uplink as a downlink)
//
// The run: every gateway pulls, then sends uplinks and stats; br-a is killed
// with SIGKILL and its gateways must move to br-b; br-a is started again and
// nginx restarted, and they must go back. Each uplink's payload names its
// gateway and sequence number, and so does the echoed downlink and the
// TX_ACK answering it, so every datagram is followed through the bridges'
// logs and the stand-in's events. Where the namespaces cannot be made (no
// root) or nginx is missing, the test skips and says why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "common/base64.h"
#include "tests/e2e/netns.h"
#include "tests/e2e/process.h"

namespace ferrowick::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

const std::string nginxBinary = "/usr/sbin/nginx";
const std::string streamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";
const std::string balancerIP = "10.17.1.254";
const std::string balancerBridgeSideIP = "10.17.2.254";
const std::vector<std::string> bridgeIPs{"10.17.2.1", "10.17.2.2"};
const std::vector<std::string> bridgeNames{"br-a", "br-b"};
constexpr int bridgePort = 1700;  // inside the test's own namespaces
// Gateway addresses that nginx's consistent hash over the two bridges
// splits three and three.
const std::vector<std::string> gatewayIPs{"10.17.1.7",  "10.17.1.8",  "10.17.1.9",
                                          "10.17.1.10", "10.17.1.11", "10.17.1.12"};
// Shorter than a packet forwarder's 10 s, to keep the run short; the
// figures that depend on it are counted in PULL_DATA.
constexpr std::chrono::milliseconds pullInterval = 2s;
constexpr std::chrono::milliseconds pushInterval = 250ms;
constexpr std::chrono::milliseconds statInterval = 1s;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string macText(size_t gw) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "aa555a00000000%02x", static_cast<unsigned>(gw + 1) & 0xff);
  return buf;
}
std::vector<uint8_t> macBytes(size_t gw) {
  return {0xaa, 0x55, 0x5a, 0, 0, 0, 0, static_cast<uint8_t>(gw + 1)};
}

// An uplink's payload: gateway index, sequence number, a marker byte.
std::string payloadOf(size_t gw, uint16_t seq) {
  std::vector<uint8_t> p{static_cast<uint8_t>(gw), static_cast<uint8_t>(seq >> 8),
                         static_cast<uint8_t>(seq), 0x5a};
  return Base64Encode(p);
}
std::optional<std::pair<size_t, uint16_t>> parsePayload(const std::string& b64) {
  auto p = Base64Decode(b64);
  if (!p || p->size() != 4 || (*p)[3] != 0x5a) return std::nullopt;
  return std::pair<size_t, uint16_t>{(*p)[0], static_cast<uint16_t>((*p)[1] << 8 | (*p)[2])};
}

// The value of `key=` in a log line, bare or quoted.
std::optional<std::string> logField(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  at += key.size() + 2;
  if (at < line.size() && line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  return line.substr(at, line.find(' ', at) - at);
}

sockaddr_in inet(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket made in `ns`, bound to `ip` (any port) and connected to
// `peer`; -1 on failure.
int udpSocket(const Namespaces& ns, const std::string& shortName, const std::string& ip,
              const std::string& peer, int peerPort) {
  int fd = ns.Socket(shortName, SOCK_DGRAM);
  if (fd < 0) return -1;
  sockaddr_in local = inet(ip, 0), remote = inet(peer, peerPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> header(uint16_t token, uint8_t type, size_t gw) {
  std::vector<uint8_t> d{2, static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8), type};
  auto mac = macBytes(gw);
  d.insert(d.end(), mac.begin(), mac.end());
  return d;
}

// Sends an empty PUSH_DATA until a PUSH_ACK comes back: the listener behind
// `fd` is up.
bool answers(int fd, std::chrono::milliseconds within) {
  auto d = header(0x0101, 0, 0);
  d.push_back('{');
  d.push_back('}');
  for (auto end = Clock::now() + within; Clock::now() < end;) {
    ::send(fd, d.data(), d.size(), 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      uint8_t buf[64];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 4 && buf[3] == 1) return true;
    }
  }
  return false;
}

// A process's output lines with the time each was read.
class Timeline {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard g(mu_);
      lines_.push_back({Clock::now(), l});
      cv_.notify_all();
    };
  }
  std::optional<std::pair<Time, std::string>> Wait(
      const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    auto deadline = Clock::now() + timeout;
    for (size_t seen = 0;;) {
      for (; seen < lines_.size(); seen++) {
        if (match(lines_[seen].second)) return lines_[seen];
      }
      if (cv_.wait_until(l, deadline) == std::cv_status::timeout && seen == lines_.size())
        return std::nullopt;
    }
  }
  std::vector<std::pair<Time, std::string>> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Time, std::string>> lines_;
};

// What one gateway sent and got back, in its own thread's records.
struct Uplink {
  Time sent;
  std::optional<Time> acked;
  std::vector<Time> downlinks;  // PULL_RESP carrying this uplink's echo
};
struct Pull {
  Time sent;
  std::optional<Time> acked;
};
struct GatewayRecord {
  std::vector<Uplink> uplinks;  // index = sequence number - 1
  std::vector<Pull> pulls;      // index = token - 1
  size_t strayDatagrams = 0;    // answers that belong to no request of this gateway
};

// Six gateways driven by one thread: PULL_DATA every pullInterval on the
// PULL socket, PUSH_DATA with one frame every pushInterval and a stat every
// statInterval on the PUSH socket, a TX_ACK (token = the echoed uplink's
// sequence number) for every PULL_RESP.
class Fleet {
 public:
  bool Open(const Namespaces& ns) {
    for (const auto& ip : gatewayIPs) {
      int push = udpSocket(ns, "gw", ip, balancerIP, bridgePort);
      int pull = udpSocket(ns, "gw", ip, balancerIP, bridgePort);
      push_.push_back(push);
      pull_.push_back(pull);
      if (push < 0 || pull < 0) return false;
    }
    records_.resize(gatewayIPs.size());
    return true;
  }
  ~Fleet() {
    Stop();
    for (int fd : push_) close(fd);
    for (int fd : pull_) close(fd);
  }
  void Start() {
    thread_ = std::thread([this] { run(); });
  }
  void StartUplinks() { uplinks_ = true; }
  // Stops sending, lets late answers in for `linger`, then ends the thread.
  void Stop(std::chrono::milliseconds linger = 0ms) {
    if (!thread_.joinable()) return;
    sending_ = false;
    std::this_thread::sleep_for(linger);
    running_ = false;
    thread_.join();
  }
  // Valid once stopped.
  const std::vector<GatewayRecord>& Records() const { return records_; }

 private:
  // A "port unreachable" for an earlier datagram (nginx down while it
  // restarts) fails the next send on a connected socket; that datagram
  // itself was never sent, so it goes once more.
  void send(int fd, const std::vector<uint8_t>& d) {
    if (::send(fd, d.data(), d.size(), 0) < 0 && errno == ECONNREFUSED)
      ::send(fd, d.data(), d.size(), 0);
  }
  void run() {
    size_t n = gatewayIPs.size();
    Time start = Clock::now();
    std::vector<Time> nextPull(n), nextPush(n), nextStat(n);
    for (size_t g = 0; g < n; g++) {
      auto share = [&](std::chrono::milliseconds interval) {
        return interval * static_cast<int>(g) / static_cast<int>(n);
      };
      nextPull[g] = start + share(pullInterval);
      nextPush[g] = start + share(pushInterval);
      nextStat[g] = start + share(statInterval);
    }
    std::vector<uint16_t> statToken(n, 0);
    std::vector<pollfd> fds;
    for (size_t g = 0; g < n; g++) {
      fds.push_back({push_[g], POLLIN, 0});
      fds.push_back({pull_[g], POLLIN, 0});
    }
    uint8_t buf[65536];
    while (running_) {
      Time now = Clock::now();
      for (size_t g = 0; g < n && sending_; g++) {
        GatewayRecord& r = records_[g];
        if (now >= nextPull[g]) {
          r.pulls.push_back({now, std::nullopt});
          send(pull_[g], header(static_cast<uint16_t>(r.pulls.size()), 2, g));
          nextPull[g] += pullInterval;
        }
        if (now >= nextStat[g]) {
          auto d = header(static_cast<uint16_t>(0x8000 | ++statToken[g]), 0, g);
          std::string body =
              R"({"stat":{"time":"2026-12-22 10:00:00 GMT","rxnb":1,"rxok":1,"rxfw":1,"ackr":100.0,"dwnb":0,"txnb":0}})";
          d.insert(d.end(), body.begin(), body.end());
          send(push_[g], d);
          nextStat[g] += statInterval;
        }
        if (now >= nextPush[g]) {
          if (uplinks_ && r.uplinks.size() < 0x7fff) {
            r.uplinks.push_back({now, std::nullopt, {}});
            auto seq = static_cast<uint16_t>(r.uplinks.size());
            auto d = header(seq, 0, g);
            std::string body =
                R"({"rxpk":[{"tmst":)" + std::to_string(seq * 1000) +
                R"(,"chan":0,"rfch":0,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125",)"
                R"("codr":"4/5","lsnr":5,"rssi":-50,"size":4,"data":")" +
                payloadOf(g, seq) + R"("}]})";
            d.insert(d.end(), body.begin(), body.end());
            send(push_[g], d);
          }
          nextPush[g] += pushInterval;
        }
      }
      if (poll(fds.data(), fds.size(), 5) <= 0) continue;
      now = Clock::now();
      for (size_t i = 0; i < fds.size(); i++) {
        if (fds[i].revents & POLLERR) {  // see send(); taken here so that poll does not spin
          int e = 0;
          socklen_t len = sizeof e;
          getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &e, &len);
        }
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t len = recv(fds[i].fd, buf, sizeof buf, 0);
        if (len < 4) continue;  // a refused send shows up here as an error
        size_t g = i / 2;
        handle(g, i % 2 == 1, std::span<const uint8_t>(buf, static_cast<size_t>(len)), now);
      }
    }
  }
  void handle(size_t g, bool pullSocket, std::span<const uint8_t> d, Time now) {
    GatewayRecord& r = records_[g];
    uint16_t token = static_cast<uint16_t>(d[1] | d[2] << 8);
    if (!pullSocket && d[3] == 1) {  // PUSH_ACK
      if (token & 0x8000) return;    // of a stat
      if (token >= 1 && token <= r.uplinks.size() && !r.uplinks[token - 1].acked) {
        r.uplinks[token - 1].acked = now;
        return;
      }
    } else if (pullSocket && d[3] == 4) {  // PULL_ACK
      if (token >= 1 && token <= r.pulls.size() && !r.pulls[token - 1].acked) {
        r.pulls[token - 1].acked = now;
        return;
      }
    } else if (pullSocket && d[3] == 3) {  // PULL_RESP
      json j = json::parse(d.begin() + 4, d.end(), nullptr, false);
      if (!j.is_discarded() && j.contains("txpk")) {
        auto id = parsePayload(j["txpk"].value("data", ""));
        if (id && id->first == g && id->second >= 1 && id->second <= r.uplinks.size()) {
          r.uplinks[id->second - 1].downlinks.push_back(now);
          send(pull_[g], header(id->second, 5, g));
          return;
        }
      }
    }
    r.strayDatagrams++;
  }

  std::vector<int> push_, pull_;
  std::vector<GatewayRecord> records_;  // written by the thread only
  std::thread thread_;
  std::atomic<bool> running_{true}, sending_{true}, uplinks_{false};
};

enum class Mode { normal, transparent };

class Balancer : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (access(nginxBinary.c_str(), X_OK) != 0 || access(streamModule.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "needs Debian's nginx and libnginx-mod-stream (" << nginxBinary << ", "
                   << streamModule << ")";
    }
    ns_ = std::make_unique<Namespaces>(std::vector<std::string>{"gw", "lb", "srv"});
    if (!ns_->Error().empty()) GTEST_SKIP() << "cannot make network namespaces: " << ns_->Error();
    char dir[] = "/tmp/ferrowick-balancer-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_NO_FATAL_FAILURE(wire());
  }
  void TearDown() override {
    fleet_.reset();
    if (nginx_) {
      nginx_->Signal(SIGTERM);  // the master stops its workers
      nginx_->Wait(5s);
    }
    nginx_.reset();
    for (auto& b : bridges_) b.reset();
    localnet_.reset();
    ns_.reset();  // and whatever is still running in the namespaces
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The three namespaces joined by two veth pairs; in transparent mode also
  // the bridges' routes back through the balancer and the balancer's
  // policy routing from deploy/nginx.
  void wire() {
    Namespaces& ns = *ns_;
    auto ip = [&](const std::string& n, std::vector<std::string> args) {
      ASSERT_TRUE(ns.IP(n, std::move(args))) << ns.Error();
    };
    ASSERT_NO_FATAL_FAILURE(ip("gw", {"link", "add", "gw0", "type", "veth", "peer", "name", "lbgw",
                                      "netns", ns.Name("lb")}));
    ASSERT_NO_FATAL_FAILURE(ip("lb", {"link", "add", "lbsrv", "type", "veth", "peer", "name",
                                      "srv0", "netns", ns.Name("srv")}));
    for (const auto& g : gatewayIPs)
      ASSERT_NO_FATAL_FAILURE(ip("gw", {"addr", "add", g + "/24", "dev", "gw0"}));
    ASSERT_NO_FATAL_FAILURE(ip("gw", {"link", "set", "gw0", "up"}));
    ASSERT_NO_FATAL_FAILURE(ip("gw", {"route", "add", "default", "via", balancerIP}));
    ASSERT_NO_FATAL_FAILURE(ip("lb", {"addr", "add", balancerIP + "/24", "dev", "lbgw"}));
    ASSERT_NO_FATAL_FAILURE(
        ip("lb", {"addr", "add", balancerBridgeSideIP + "/24", "dev", "lbsrv"}));
    ASSERT_NO_FATAL_FAILURE(ip("lb", {"link", "set", "lbgw", "up"}));
    ASSERT_NO_FATAL_FAILURE(ip("lb", {"link", "set", "lbsrv", "up"}));
    for (const auto& b : bridgeIPs)
      ASSERT_NO_FATAL_FAILURE(ip("srv", {"addr", "add", b + "/24", "dev", "srv0"}));
    ASSERT_NO_FATAL_FAILURE(ip("srv", {"link", "set", "srv0", "up"}));
    // In normal mode the bridges answer the balancer's own address and need
    // no route beyond their subnet; the gateways' addresses are unreachable
    // from them, as they would be behind a balancer on another network.
    if (GetParam() == Mode::normal) {
      std::string out;
      int rc = RunCommand({"ip", "netns", "exec", ns.Name("srv"), "sysctl", "-p",
                           FERROWICK_SOURCE_DIR "/deploy/nginx/bridge-host-sysctl.conf"},
                          &out);
      ASSERT_EQ(rc, 0) << out;
    }
    if (GetParam() == Mode::transparent) {
      ASSERT_NO_FATAL_FAILURE(ip("srv", {"route", "add", "default", "via", balancerBridgeSideIP}));
      std::string out;
      int rc = RunCommand({"ip", "netns", "exec", ns.Name("lb"), "sh",
                           FERROWICK_SOURCE_DIR "/deploy/nginx/transparent-routing.sh"},
                          &out);
      ASSERT_EQ(rc, 0) << out;
    }
  }

  void startLocalnet() {
    localnet_ = std::make_unique<Process>(
        ns_->Exec("srv", {LOCALNET_BINARY, "--router", "127.0.0.1:0", "--discovery", "127.0.0.1:0",
                          "--account", "127.0.0.1:0", "--echo-downlink"}),
        std::map<std::string, std::string>{}, events_.Sink());
    auto ready = events_.Wait(
        [](const std::string& l) { return l.find("\"event\":\"ready\"") != std::string::npos; },
        20s);
    ASSERT_TRUE(ready) << "localnet did not start";
    json r = json::parse(ready->second);
    discovery_ = r["discovery"];
    account_ = r["account"];
  }

  // Bridge `i` (its address and name) as process `slot` of bridges_.
  void startBridge(size_t i, size_t slot) {
    bridges_[slot] = std::make_unique<Process>(ns_->Exec(
        "srv", {FERROWICK_BINARY, "--udp-bind", bridgeIPs[i] + ":" + std::to_string(bridgePort),
                "--ttn-discovery-server", discovery_, "--ttn-router", "dev", "--ttn-account-server",
                "http://" + account_, "--ttn-inject-bridge", bridgeNames[i], "--log-level", "5"}));
    // Straight at the bridge from its own namespace, before nginx can count
    // a refusal against it.
    int probe = udpSocket(*ns_, "srv", "127.0.0.1", bridgeIPs[i], bridgePort);
    ASSERT_GE(probe, 0);
    bool up = answers(probe, 20s);
    close(probe);
    ASSERT_TRUE(up) << bridgeNames[i] << " does not answer";
  }

  void startNginx() {
    std::string conf = GetParam() == Mode::transparent ? "ferrowick-stream-transparent.conf"
                                                       : "ferrowick-stream.conf";
    // The main context of a private instance: its own prefix, pid file and
    // log; the stream configuration is the deployment's file as it stands.
    std::ofstream(dir_ + "/nginx.conf")
        << "load_module " << streamModule << ";\n"
        << "daemon off;\n"
        << "user www-data;\n"
        << "worker_processes 2;\n"
        << "pid " << dir_ << "/nginx.pid;\n"
        << "error_log stderr notice;\n"
        << "events { worker_connections 512; }\n"
        << "include " << FERROWICK_SOURCE_DIR << "/deploy/nginx/" << conf << ";\n";
    nginx_ = std::make_unique<Process>(
        ns_->Exec("lb", {nginxBinary, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", "stderr"}));
    int probe = udpSocket(*ns_, "gw", gatewayIPs[0], balancerIP, bridgePort);
    ASSERT_GE(probe, 0);
    bool up = answers(probe, 20s);
    close(probe);
    std::string log;
    for (const auto& l : nginx_->StderrLines()) log += l + "\n";
    ASSERT_TRUE(up) << "nginx does not relay:\n" << log;
  }

  std::unique_ptr<Namespaces> ns_;
  std::string dir_;
  Timeline events_;  // the stand-in's output
  std::unique_ptr<Process> localnet_;
  std::unique_ptr<Process> bridges_[3];  // br-a, br-b, br-a once more
  std::unique_ptr<Process> nginx_;
  std::unique_ptr<Fleet> fleet_;
  std::string discovery_, account_;
};

// Which of the bridge processes logged each uplink (by payload) and each
// TX_ACK (by token), as their indexes in `bridges`.
struct Handled {
  std::map<std::pair<size_t, uint16_t>, std::set<size_t>> uplinks, txAcks;
};
Handled handledBy(const std::vector<Process*>& bridges) {
  Handled h;
  std::map<std::string, size_t> gatewayOf;
  for (size_t g = 0; g < gatewayIPs.size(); g++) gatewayOf[macText(g)] = g;
  for (size_t b = 0; b < bridges.size(); b++) {
    for (const auto& l : bridges[b]->StderrLines()) {
      if (l.find("msg=\"gateway: rxpk packet received\"") != std::string::npos) {
        auto id = parsePayload(logField(l, "data").value_or(""));
        if (id) h.uplinks[*id].insert(b);
      } else if (l.find("msg=\"gateway: tx ack received\"") != std::string::npos) {
        auto mac = gatewayOf.find(logField(l, "mac").value_or(""));
        auto token = logField(l, "random_token");
        if (mac != gatewayOf.end() && token) {
          h.txAcks[{mac->second, static_cast<uint16_t>(std::stoi(*token))}].insert(b);
        }
      }
    }
  }
  return h;
}

// The stand-in's events per gateway, with the time each was read.
struct RouterView {
  std::vector<std::vector<std::pair<Time, json>>> statuses;
  std::vector<std::vector<Time>> subscribes, unsubscribes;
  std::map<std::pair<size_t, uint16_t>, int> uplinks;  // by payload
};
RouterView routerView(Timeline& events) {
  RouterView v;
  v.statuses.resize(gatewayIPs.size());
  v.subscribes.resize(gatewayIPs.size());
  v.unsubscribes.resize(gatewayIPs.size());
  for (const auto& [t, l] : events.Lines()) {
    json j = json::parse(l, nullptr, false);
    if (j.is_discarded()) continue;
    std::string event = j.value("event", "");
    if (event == "uplink") {
      if (auto id = parsePayload(j["message"].value("payload", ""))) v.uplinks[*id]++;
      continue;
    }
    size_t g = 0;
    while (g < gatewayIPs.size() && j.value("id", "") != "eui-" + macText(g)) g++;
    if (g == gatewayIPs.size()) continue;
    if (event == "status") v.statuses[g].push_back({t, j["message"]});
    if (event == "subscribe") v.subscribes[g].push_back(t);
    if (event == "unsubscribe") v.unsubscribes[g].push_back(t);
  }
  return v;
}

std::optional<Time> firstAfter(const std::vector<Time>& times, Time t) {
  for (Time x : times) {
    if (x > t) return x;
  }
  return std::nullopt;
}

// The run: steady traffic; br-a killed (its gateways move to br-b); br-a
// started again and nginx restarted (they go back, as the hash says).
TEST_P(Balancer, GatewaysKeepTheirBridgeMoveWhenItDiesAndGoBackOnRestart) {
  ASSERT_NO_FATAL_FAILURE(startLocalnet());
  ASSERT_NO_FATAL_FAILURE(startBridge(0, 0));
  ASSERT_NO_FATAL_FAILURE(startBridge(1, 1));
  ASSERT_NO_FATAL_FAILURE(startNginx());

  fleet_ = std::make_unique<Fleet>();
  ASSERT_TRUE(fleet_->Open(*ns_));
  fleet_->Start();
  // Uplinks only once every gateway's downlink stream is open, so that each
  // has its echo.
  std::set<std::string> subscribed;
  for (auto end = Clock::now() + 10s;
       subscribed.size() < gatewayIPs.size() && Clock::now() < end;) {
    auto e = events_.Wait(
        [&](const std::string& l) {
          json j = json::parse(l, nullptr, false);
          return !j.is_discarded() && j.value("event", "") == "subscribe" &&
                 !subscribed.count(j.value("id", ""));
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!e) break;
    subscribed.insert(json::parse(e->second)["id"].get<std::string>());
  }
  ASSERT_EQ(subscribed.size(), gatewayIPs.size()) << "not every gateway's PULL_DATA got through";
  fleet_->StartUplinks();
  std::this_thread::sleep_for(3s);

  const size_t dead = 0, survivor = 1, revived = 2;
  Time killed = Clock::now();
  bridges_[dead]->Signal(SIGKILL);
  ASSERT_EQ(bridges_[dead]->Wait(5s), 128 + SIGKILL);
  // nginx notices a dead bridge on the third datagram of each socket; one
  // more may be lost in flight at the crash: the fifth PULL_DATA is there.
  std::this_thread::sleep_for(5 * pullInterval + 1s);

  // A restart, not a reload: a reload's old workers go on relaying the old
  // bridge's downlinks for gateways that the new workers send home, and
  // the gateway gets them twice.
  ASSERT_NO_FATAL_FAILURE(startBridge(0, revived));
  Time restarted = Clock::now();
  nginx_->Signal(SIGTERM);
  ASSERT_EQ(nginx_->Wait(5s), 0);
  ASSERT_NO_FATAL_FAILURE(startNginx());
  Time relaying = Clock::now();
  std::this_thread::sleep_for(2 * pullInterval + 2s);
  fleet_->Stop(1500ms);

  const auto& records = fleet_->Records();
  Handled handled = handledBy({bridges_[0].get(), bridges_[1].get(), bridges_[2].get()});
  RouterView router = routerView(events_);

  // Each gateway's bridge: the one its first status went through; both
  // bridges must have some, or the failover tests nothing.
  std::vector<size_t> home(gatewayIPs.size());
  std::set<size_t> homes;
  for (size_t g = 0; g < gatewayIPs.size(); g++) {
    ASSERT_FALSE(router.statuses[g].empty()) << gatewayIPs[g] << ": no status reached the router";
    home[g] = router.statuses[g].front().second.value("bridge", "") == bridgeNames[1] ? 1 : 0;
    homes.insert(home[g]);
  }
  ASSERT_EQ(homes.size(), 2u) << "nginx's hash put all six gateways on one bridge";

  // Datagrams sent this close to a change may meet either side of it.
  const auto margin = 300ms;
  const char* mode = GetParam() == Mode::transparent ? "transparent" : "normal";
  for (size_t g = 0; g < gatewayIPs.size(); g++) {
    SCOPED_TRACE(gatewayIPs[g]);
    const GatewayRecord& r = records[g];
    const bool moves = home[g] == dead;
    EXPECT_EQ(r.strayDatagrams, 0u) << "datagrams for another gateway or request";

    // The status names the bridge and the gateway's address as the bridge saw it.
    json address =
        json::array({GetParam() == Mode::transparent ? gatewayIPs[g] : balancerBridgeSideIP});
    std::set<std::string> bridgesAfterKill;
    for (const auto& [t, st] : router.statuses[g]) {
      EXPECT_EQ(st["ip"], address);
      if (t < killed) {
        EXPECT_EQ(st.value("bridge", ""), bridgeNames[home[g]]);
      } else if (t < restarted) {
        bridgesAfterKill.insert(st.value("bridge", ""));
      }
    }
    EXPECT_EQ(router.statuses[g].back().second.value("bridge", ""), bridgeNames[home[g]]);
    if (moves) {
      EXPECT_TRUE(bridgesAfterKill.count(bridgeNames[survivor]));
    }

    // Every PULL_DATA answered, but those of a moving gateway after the kill
    // and those around the restart.
    for (size_t i = 0; i < r.pulls.size(); i++) {
      Time t = r.pulls[i].sent;
      bool settled =
          t < killed - margin || (!moves && t < restarted - margin) || t > relaying + margin;
      if (settled) {
        EXPECT_TRUE(r.pulls[i].acked) << "PULL_DATA " << i + 1;
      }
    }

    // The first answers after the kill and after the restart.
    std::optional<Time> firstPushAck, firstPullAck, firstDownlink;
    size_t pullsLost = 0;
    for (const auto& p : r.pulls) {
      if (p.sent < killed) continue;
      if (p.acked) {
        firstPullAck = p.acked;
        break;
      }
      pullsLost++;
    }
    for (const auto& u : r.uplinks) {
      if (u.sent >= killed && u.acked && !firstPushAck) firstPushAck = u.acked;
      for (Time d : u.downlinks) {
        if (d >= killed && (!firstDownlink || d < *firstDownlink)) firstDownlink = d;
      }
    }
    std::optional<Time> resubscribed = firstAfter(router.subscribes[g], killed);

    size_t lostUplinks = 0, lostDownlinks = 0, lostAfterRestart = 0;
    for (size_t i = 0; i < r.uplinks.size(); i++) {
      SCOPED_TRACE("uplink " + std::to_string(i + 1));
      const Uplink& u = r.uplinks[i];
      std::pair<size_t, uint16_t> id{g, static_cast<uint16_t>(i + 1)};
      // Nothing twice: not at the router, not on the air.
      EXPECT_LE(router.uplinks[id], 1);
      EXPECT_LE(u.downlinks.size(), 1u) << "downlink transmitted twice";
      if (!u.acked && u.sent < restarted - margin) lostUplinks++;
      if (u.acked && u.downlinks.empty()) (u.sent < restarted ? lostDownlinks : lostAfterRestart)++;

      // What must get through whole, and through which bridge: everything
      // before the kill; afterwards everything of a gateway whose bridge
      // lives, and of a moved gateway its uplinks once the first came
      // through again, its downlinks once it was subscribed again; after
      // the restart every uplink, and every downlink once its gateway has
      // pulled again.
      bool mustUp, mustDown;
      size_t bridge;
      if (u.sent < killed - margin) {
        mustUp = mustDown = true;
        bridge = home[g];
      } else if (u.sent < restarted - margin) {
        mustUp = !moves || (u.sent > killed && firstPushAck && u.sent > *firstPushAck);
        mustDown = !moves || (u.sent > killed && resubscribed && u.sent > *resubscribed);
        bridge = moves ? survivor : home[g];
      } else if (u.sent > relaying + margin) {
        mustUp = true;
        mustDown = u.sent > relaying + pullInterval + 1s;
        bridge = moves ? revived : home[g];
      } else {
        continue;
      }
      if (mustUp) {
        EXPECT_TRUE(u.acked) << "no PUSH_ACK";
        EXPECT_EQ(router.uplinks[id], 1) << "uplink missing at the router";
        EXPECT_EQ(handled.uplinks[id], std::set<size_t>{bridge})
            << "uplink not handled by its gateway's bridge";
      }
      if (mustDown) {
        EXPECT_EQ(u.downlinks.size(), 1u) << "no PULL_RESP";
        EXPECT_EQ(handled.txAcks[id], std::set<size_t>{bridge})
            << "TX_ACK did not reach the gateway's bridge";
      }
    }
    std::optional<Time> forgotten =
        moves ? firstAfter(router.unsubscribes[g], restarted) : std::nullopt;
    std::printf("balancer %s %s: after the restart %zu downlinks lost", mode, gatewayIPs[g].c_str(),
                lostAfterRestart);
    if (forgotten) std::printf(", br-b unsubscribed it after %.0f ms", ms(*forgotten - restarted));
    std::printf("\n");

    if (!moves) continue;
    // After the restart the old bridge hears "port unreachable" for the
    // gateway's old address (nginx's closed session) and lets it go at once.
    // In transparent mode that address is the gateway's own, from which the
    // balancer's host cannot send an ICMP error: the old bridge holds the
    // gateway until its registry forgets it, and what it sends there is
    // dropped for want of a session.
    if (GetParam() == Mode::normal) {
      EXPECT_TRUE(forgotten && *forgotten - restarted < 2s)
          << "the old bridge still holds the moved-back gateway";
    }

    // The failover itself.
    ASSERT_TRUE(firstPushAck) << "uplinks never resumed";
    ASSERT_TRUE(firstPullAck) << "PULL_DATA never reached the other bridge";
    ASSERT_TRUE(resubscribed) << "the other bridge never subscribed the gateway";
    ASSERT_TRUE(firstDownlink) << "downlinks never resumed";
    EXPECT_LE(*firstPushAck - killed, 3s) << "uplinks resumed too late";
    EXPECT_LE(lostUplinks, 4u);
    EXPECT_LE(pullsLost, 4u) << "PULL_DATA lost before one reached the other bridge";
    EXPECT_LE(*resubscribed - *firstPullAck, 1s)
        << "subscribed late after its first PULL_DATA there";
    std::printf(
        "balancer %s %s: uplink gap %.0f ms, %zu uplinks lost; %zu PULL_DATA lost, the next "
        "reached %s at %.0f ms; "
        "downlink gap %.0f ms, %zu downlinks lost\n",
        mode, gatewayIPs[g].c_str(), ms(*firstPushAck - killed), lostUplinks, pullsLost,
        bridgeNames[survivor].c_str(), ms(*firstPullAck - killed), ms(*firstDownlink - killed),
        lostDownlinks);
  }
  if (HasFailure()) {
    for (const auto& l : nginx_->StderrLines()) std::printf("nginx: %s\n", l.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Nginx, Balancer, ::testing::Values(Mode::normal, Mode::transparent),
                         [](const auto& info) {
                           return info.param == Mode::normal ? "Normal" : "Transparent";
                         });

}  // namespace
}  // namespace ferrowick::e2e
