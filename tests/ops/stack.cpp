/*
 * Starts the programs that the bridge tests talk to, each as a child process on loopback, and
 * reads their state back. A Localnet comes first, because its addresses go into the Bridge's
 * command line. Constructing a Bridge only assembles arguments; WaitListening launches it and
 * fills in udpPort and metricsAddr, which tests hand to GatewaySocket and Prometheus. Addresses
 * chosen at run time are learned from the lines the programs print.
 */
#include "tests/ops/stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "tests/support/ops_support.h"

namespace ferrowick::ops::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

auto contains(std::string needle) {
  // The lambda owns its copy of the needle, so it stays valid after this function returns.
  return [needle = std::move(needle)](const std::string& l) { return l.find(needle) != std::string::npos; };
}

// The value of `key="value"` or key=value in a log line.
std::string field(const std::string& line, const std::string& key) {
  // The leading space keeps addr from matching the tail of a longer key; a key at the very start
  // of the line is not found.
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  if (line[at] == '"') {
    size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  // For the last field find() gives npos, and substr cuts the huge length down to the rest of the
  // line.
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

Localnet::Localnet(std::vector<std::string> extra) {
  std::vector<std::string> argv{LOCALNET_BINARY, "--router",  "127.0.0.1:0", "--discovery",
                                "127.0.0.1:0",   "--account", "127.0.0.1:0"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc = std::make_unique<e2e::Process>(argv);
  auto ready = proc->WaitStdout(contains("\"event\":\"ready\""));
  // A constructor cannot use gtest's ASSERT macros, so a failed start is thrown.
  if (!ready) throw std::runtime_error("localnet did not start");
  json r = json::parse(*ready);
  router = r["router"];
  discovery = r["discovery"];
  account = r["account"];
}

// Copies the addresses but keeps no hold on `net`, so the caller must keep the localnet alive
// while the bridge runs.
Bridge::Bridge(const Localnet& net, std::vector<std::string> extra, std::map<std::string, std::string> env)
    : env_(std::move(env)) {
  argv_ = {FERROWICK_BINARY, "--metrics-bind", "127.0.0.1:0", "--ttn-discovery-server", net.discovery,
           "--ttn-router", "dev", "--ttn-account-server", "http://" + net.account};
  argv_.insert(argv_.end(), extra.begin(), extra.end());
}

bool Bridge::WaitListening() {
  // The port is free a moment before the bridge binds it; another test may
  // take it in between, so a bind failure is retried on a new port.
  for (int attempt = 0; attempt < 5; attempt++) {
    udpPort = e2e::FreePort(true);
    std::vector<std::string> argv = argv_;
    // Works on a copy, so a retry does not pile up --udp-bind options, and puts it right after the
    // program name, ahead of the caller's extras.
    argv.insert(argv.begin() + 1, {"--udp-bind", "127.0.0.1:" + std::to_string(udpPort)});
    proc = std::make_unique<e2e::Process>(argv, env_);
    auto m = proc->WaitStderr(contains("msg=\"metrics endpoint listening\""));
    if (!m) return false;
    metricsAddr = field(*m, "addr");
    if (proc->WaitStderr(contains("gateway: starting gateway udp listener"))) {
      // Bound once readiness says so (the listener line comes before the bind).
      for (int i = 0; i < 200; i++) {
        if (Fetch("http://" + metricsAddr + "/readyz").status == 200) return true;
        // A result of zero or more means the process has exited, so polling on for the full 5 s
        // (200 times 25 ms) would be pointless.
        if (proc->Wait(0ms) >= 0) break;
        std::this_thread::sleep_for(25ms);
      }
    }
    // Only a taken port is worth another attempt; any other failure would repeat.
    if (!proc->WaitStderr(contains("address already in use"), 1s)) return false;
  }
  return false;
}

// Does not throw on a failed start: addr_ stays empty, which callers check through Address().
// Process id and clock together keep the directories of several instances apart.
Prometheus::Prometheus(const std::string& target) {
  const char* tmp = std::getenv("TMPDIR");
  dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferrowick-prometheus-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                          << "scrape_configs:\n  - job_name: ferrowick\n"
                                          << "    static_configs:\n      - targets: ['" << target << "']\n";
  proc_ = std::make_unique<e2e::Process>(std::vector<std::string>{
      PROMETHEUS_BINARY, "--config.file=" + dir_ + "/prometheus.yml", "--web.listen-address=127.0.0.1:0",
      "--storage.tsdb.path=" + dir_ + "/data", "--log.level=info"});
  auto l = proc_->WaitStderr(contains("msg=\"Listening on\""), 30s);
  if (!l) {
    for (const auto& e : proc_->StderrLines()) std::fprintf(stderr, "prometheus: %s\n", e.c_str());
    return;
  }
  addr_ = field(*l, "address");
  proc_->WaitStderr(contains("Server is ready to receive web requests"), 30s);
}

// Returns the last value read even when it never matched, so a failed assertion can show it, and
// nullopt if no answer held exactly one series.
std::optional<double> Prometheus::QueryUntil(const std::string& query, double want,
                                             std::chrono::milliseconds within) {
  std::optional<double> last;
  auto until = std::chrono::steady_clock::now() + within;
  std::string url = "http://" + addr_ + "/api/v1/query?query=";
  for (char c : query) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      url += c;
    } else {
      // Room for the percent sign, two hex digits and the terminator: '{' becomes %7B. The
      // unsigned cast keeps bytes above 0x7F to two digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      url += hex;
    }
  }
  while (std::chrono::steady_clock::now() < until) {
    auto r = Fetch(url);
    // With exceptions off, an empty or broken reply is discarded and the query is tried again.
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_discarded() && j.value("status", "") == "success" && j["data"]["result"].size() == 1) {
      last = std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
      if (*last == want) return last;
    }
    std::this_thread::sleep_for(200ms);
  }
  return last;
}

// Binding without a port lets the kernel choose one. Connecting fixes the peer, so send() needs no
// address and only the bridge's datagrams are received.
GatewaySocket::GatewaySocket(int bridgePort, uint64_t mac, const char* localIP) : mac_(mac) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, localIP, &local.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(bridgePort));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

GatewaySocket::~GatewaySocket() { ::close(fd_); }

void GatewaySocket::Send(uint16_t token, uint8_t type, const std::string& body) {
  // The token goes low byte first, so 0x0102 is sent as 02 01. Types 0, 2 and 5 then carry the
  // MAC, high byte first, making a header of 12 bytes instead of 4.
  std::string d{char(2), char(token & 0xff), char(token >> 8), char(type)};
  if (type == 0 || type == 2 || type == 5) {
    for (int i = 7; i >= 0; i--) d += char((mac_ >> (8 * i)) & 0xff);
  }
  d += body;
  ::send(fd_, d.data(), d.size(), 0);
}

// Empty on timeout, on error and for an empty datagram alike. The buffer exceeds the largest UDP
// payload, so nothing is cut off.
std::vector<uint8_t> GatewaySocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
  std::vector<uint8_t> buf(65536);
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::optional<double> SampleIn(const std::string& exposition, const std::string& series) {
  // The newline and space pin down the whole series name, labels included, and skip HELP and TYPE
  // lines. In "\nx 7\n" the match is at 0, so the number starts at 0 + 1 + 2 = 3.
  size_t at = exposition.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(exposition.substr(at + series.size() + 2));
}

}  // namespace ferrowick::ops::testing
