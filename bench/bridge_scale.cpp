// bench_bridge: many simulated gateways through the real bridge into the
// local TTN stand-in. Reports the sessions and streams the router saw, the
// end-to-end uplink rate, the bridge's peak RSS and RSS per gateway, and its
// thread count at two gateway counts (it must not grow with them).
//
//   bench_bridge [--gateways N] [--seconds S] [--rate R]
// Defaults: 10000 gateways, 20 s of uplinks at 95000 frames/s in all (9.5 per
// gateway and second, just under the bridge's limit of 10). Where the bridge
// carries all of that, a higher --rate finds its capacity: the limit's
// one-minute meter lets a run this short through. Bounded in time.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench/proc_status.h"
#include "tests/e2e/process.h"

using namespace std::chrono_literals;
using ferrowick::e2e::FreePort;
using ferrowick::e2e::Process;
using ferrowick::bench::ProcStatus;

namespace {

ProcStatus procStatus(pid_t pid) { return ferrowick::bench::ReadProcStatus(std::to_string(pid)); }

// Established TCP connections whose remote end is `port` on this host.
int connectionsTo(int port) {
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st;
      f >> sl >> local >> remote >> st;
      auto colon = remote.rfind(':');
      if (st == "01" && colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) n++;
    }
  }
  return n;
}

struct RouterCounts {
  std::mutex mu;
  std::set<std::string> subscribed;  // guarded by mu
  std::atomic<long> publishing{0};   // uplink streams with messages
  std::atomic<long> uplinks{0};
  std::string ready;  // guarded by mu
};

long number(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::stol(line.substr(at + key.size() + 3));
}

std::string field(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

struct Run {
  long gateways = 0;
  size_t subscribed = 0, publishing = 0;
  long uplinksSent = 0, uplinksArrived = 0, pullsSent = 0, pullsAcked = 0;
  double seconds = 0;
  ProcStatus before, peak;
  int routerConnections = 0;
  long errors = 0;  // error lines the bridge logged
};

Run runOnce(long gateways, double seconds, double rate) {
  Run r;
  r.gateways = gateways;
  RouterCounts counts;
  // The stand-in counts uplinks instead of printing each: one JSON line per
  // message would measure its printing, not the bridge.
  Process localnet({LOCALNET_BINARY, "--router", "127.0.0.1:0", "--discovery", "127.0.0.1:0", "--account",
                    "127.0.0.1:0", "--count-only"},
                   {}, [&](const std::string& line) {
                     if (line.find("\"event\":\"counts\"") != std::string::npos) {
                       counts.uplinks = number(line, "uplink");
                       counts.publishing = number(line, "uplink_streams");
                     } else if (line.find("\"event\":\"subscribe\"") != std::string::npos) {
                       std::lock_guard l(counts.mu);
                       counts.subscribed.insert(field(line, "id"));
                     } else if (line.find("\"event\":\"ready\"") != std::string::npos) {
                       std::lock_guard l(counts.mu);
                       counts.ready = line;
                     }
                   });
  std::string ready;
  for (int i = 0; i < 400 && ready.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(counts.mu);
    ready = counts.ready;
  }
  if (ready.empty()) {
    std::fprintf(stderr, "localnet did not start\n");
    std::exit(1);
  }
  std::string router = field(ready, "router");
  int routerPort = std::stoi(router.substr(router.rfind(':') + 1));
  int udp = FreePort(true);
  Process bridge({FERROWICK_BINARY, "--udp-bind", "127.0.0.1:" + std::to_string(udp), "--ttn-discovery-server",
                  field(ready, "discovery"), "--ttn-account-server", "", "--log-level", "2"});
  if (!bridge.WaitStderr([](const std::string&) { return false; }, 1500ms) && bridge.Wait(0ms) >= 0) {
    std::fprintf(stderr, "bridge did not start\n");
    std::exit(1);
  }
  r.before = procStatus(bridge.Pid());

  char rateText[32], secondsText[32];
  std::snprintf(rateText, sizeof rateText, "%g", rate);
  std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
  auto start = std::chrono::steady_clock::now();
  Process sim({GWSIM_BINARY, "--bridge", "127.0.0.1:" + std::to_string(udp), "--gateways", std::to_string(gateways),
               "--rate", rateText, "--duration", secondsText, "--stat-interval", "0", "--pull-interval", "10",
               "--threads", "4", "--linger", "2"});
  long arrivedAtStart = -1, arrivedAtEnd = -1;
  std::chrono::steady_clock::time_point steadyFrom, steadyEnd;
  while (sim.Wait(200ms) < 0) {
    ProcStatus s = procStatus(bridge.Pid());
    r.peak.hwmKB = std::max(r.peak.hwmKB, s.hwmKB);
    r.peak.rssKB = std::max(r.peak.rssKB, s.rssKB);
    r.peak.threads = std::max(r.peak.threads, s.threads);
    // The steady part begins once every gateway's uplink stream is carrying
    // frames (opening 30,000 streams takes a few seconds).
    bool allPublishing = counts.publishing.load() >= gateways;
    if (arrivedAtStart < 0 && (allPublishing || std::chrono::steady_clock::now() - start > 8s)) {
      arrivedAtStart = counts.uplinks.load();
      steadyFrom = std::chrono::steady_clock::now();
      r.routerConnections = connectionsTo(routerPort);
    }
    // It ends when the simulator stops sending; it lingers for late answers.
    if (arrivedAtStart >= 0 && arrivedAtEnd < 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(seconds)) {
      arrivedAtEnd = counts.uplinks.load();
      steadyEnd = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds + 60)) break;
  }
  // The rate is taken over the steady part only.
  if (arrivedAtEnd < 0) {
    arrivedAtEnd = counts.uplinks.load();
    steadyEnd = std::chrono::steady_clock::now();
  }
  std::this_thread::sleep_for(1s);  // stragglers still on their way
  ProcStatus s = procStatus(bridge.Pid());
  r.peak.hwmKB = std::max(r.peak.hwmKB, s.hwmKB);
  r.peak.threads = std::max(r.peak.threads, s.threads);
  r.seconds = std::chrono::duration<double>(steadyEnd - steadyFrom).count();
  r.uplinksArrived = arrivedAtStart < 0 ? 0 : arrivedAtEnd - arrivedAtStart;
  sim.WaitStdout([](const std::string&) { return false; }, 5s);
  for (const auto& l : sim.StdoutLines()) {
    auto count = [&] { return std::stol(l.substr(l.find_first_of("0123456789"))); };
    if (l.rfind("  PUSH_DATA", 0) == 0) r.uplinksSent = count();
    if (l.rfind("  PULL_DATA", 0) == 0) r.pullsSent = count();
    if (l.rfind("PULL_ACK received", 0) == 0) r.pullsAcked = count();
  }
  {
    std::lock_guard l(counts.mu);
    r.subscribed = counts.subscribed.size();
    r.publishing = static_cast<size_t>(counts.publishing.load());
  }
  bridge.Signal(SIGTERM);
  bridge.Wait(20s);
  // At log level 2 only errors are written; any is worth seeing.
  for (const auto& l : bridge.StderrLines()) {
    if (l.find("level=error") != std::string::npos && r.errors++ < 5) std::fprintf(stderr, "bridge: %s\n", l.c_str());
  }
  localnet.Signal(SIGTERM);
  localnet.Wait(10s);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  long gateways = 10000;
  double seconds = 20, rate = 95000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--gateways") gateways = std::stol(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--rate") rate = std::stod(argv[i + 1]);
  }
  // One socket per simulated gateway.
  rlimit nofile;
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (static_cast<long>(nofile.rlim_cur) < gateways + 256) {
    std::fprintf(stderr, "need %ld open files, have %ld\n", gateways + 256, static_cast<long>(nofile.rlim_cur));
    return 1;
  }

  long small = std::max(1L, gateways / 10);
  Run a = runOnce(small, std::min(seconds, 8.0), rate * static_cast<double>(small) / static_cast<double>(gateways));
  Run b = runOnce(gateways, seconds, rate);

  std::printf("%-44s %14s %14s\n", "bridge at log level 2", "small run", "full run");
  auto row = [](const char* name, double x, double y, const char* fmt) {
    char bx[32], by[32];
    std::snprintf(bx, sizeof bx, fmt, x);
    std::snprintf(by, sizeof by, fmt, y);
    std::printf("%-44s %14s %14s\n", name, bx, by);
  };
  row("gateways simulated", a.gateways, b.gateways, "%.0f");
  row("PULL_DATA sent / acknowledged", a.pullsSent, b.pullsSent, "%.0f");
  row("", a.pullsAcked, b.pullsAcked, "%.0f");
  row("gateways subscribed (Subscribe streams)", a.subscribed, b.subscribed, "%.0f");
  row("gateways publishing (uplink streams)", a.publishing, b.publishing, "%.0f");
  row("router connections from the bridge", a.routerConnections, b.routerConnections, "%.0f");
  row("uplinks sent by the simulator", a.uplinksSent, b.uplinksSent, "%.0f");
  row("error lines logged by the bridge", a.errors, b.errors, "%.0f");
  row("uplinks per second at the router", a.uplinksArrived / a.seconds, b.uplinksArrived / b.seconds, "%.0f");
  row("bridge threads before gateways", a.before.threads, b.before.threads, "%.0f");
  row("bridge threads, peak", a.peak.threads, b.peak.threads, "%.0f");
  row("bridge RSS before gateways (MB)", a.before.rssKB / 1024.0, b.before.rssKB / 1024.0, "%.1f");
  row("bridge peak RSS (MB)", a.peak.hwmKB / 1024.0, b.peak.hwmKB / 1024.0, "%.1f");
  row("RSS per gateway (KB)", static_cast<double>(a.peak.hwmKB - a.before.rssKB) / a.gateways,
      static_cast<double>(b.peak.hwmKB - b.before.rssKB) / b.gateways, "%.1f");
  std::printf("targets: every gateway subscribed and publishing over 1 connection; threads independent of the\n"
              "number of gateways; at most 128 KB RSS per gateway; uplinks per second at least half of\n"
              "bench_udp's closed-loop rate at log level 2\n");
  return 0;
}
