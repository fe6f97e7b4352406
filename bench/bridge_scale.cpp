// bench_bridge: many simulated gateways through the real bridge into the
// local TTN stand-in, all as processes on loopback.
//
// Rounds alternate between the UDP path alone (the gateway backend in this
// process, its records taken at once) and the whole bridge (ferrowick
// between the simulated gateways and ferrowick-localnet), both fed by the
// same simulators at the same rate, the subject on cores of its own. Each round
// gives the ratio of uplinks per second reaching the router to frames per
// second handed on by the UDP path, both over the steady part of their runs;
// the rounds run quiet and with busy threads on half the cores. Both sides report the CPU time
// each frame or uplink cost them (the UDP path counts its own threads only, not this process's
// busy threads or simulator plumbing), and the bridge splits its own between its read loops and
// the rest. The whole-bridge runs also report
// the router's slowest second and the seconds in which it got under a fifth of the offered rate
// (a good average can hide seconds of nothing), sessions, streams, router connections, RSS per
// gateway and threads; a run with a tenth of the
// gateways shows that threads do not grow with them, and one gateway at 1 uplink/s the idle cost.
//
// With --router-connections 1,2,4 each round runs the whole bridge once
// per pool size (--ttn-router-connections), in an order that turns with
// the round, so that the sizes are compared in one run.
//
//   bench_bridge [--gateways N] [--seconds S] [--rounds R] [--rate-per-gateway F] [--spin 0|1]
//                [--router-connections N[,N...]]
// Defaults: 20000 gateways at 9.5 uplinks/s each (just under the bridge's
// limit of 10, which a whole-bridge run would otherwise enforce), 10 s of
// steady state per run, 3 rounds quiet and 3 loaded, simulators that poll
// for their answers (--spin 0: that sleep). The simulators run as
// several processes where one would exceed the descriptor limit; gateway
// counts beyond the ephemeral port range run in a private network namespace
// (unshare) with a wider range, or are skipped with the reason where that is
// not allowed. Bounded in time: every run ends within its steady time plus a
// fixed margin.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/drained_backend.h"
#include "bench/harness.h"
#include "bench/proc_status.h"
#include "bench/stand_in_lines.h"
#include "common/log.h"
#include "gateway/backend.h"
#include "tests/e2e/process.h"

using namespace std::chrono_literals;
using ferrowick::bench::ProcStatus;
using ferrowick::e2e::FreePort;
using ferrowick::e2e::Process;
namespace bench = ferrowick::bench;

namespace {

using Clock = std::chrono::steady_clock;

// Opening every gateway's streams takes a few seconds at these counts; the
// steady part of a run begins once all are carrying frames, or after this.
constexpr auto kWarmUp = 20s;

ProcStatus procStatus(pid_t pid) { return bench::ReadProcStatus(std::to_string(pid)); }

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
      if (st == "01" && colon != std::string::npos &&
          std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
        n++;
    }
  }
  return n;
}

// The ports the kernel hands out for unbound sockets.
long ephemeralPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  long lo = 0, hi = 0;
  in >> lo >> hi;
  return hi >= lo ? hi - lo + 1 : 0;
}

// A network namespace of this process's own with loopback up and nearly
// every port ephemeral. Must run before any thread is started: threads and
// processes started afterwards share it.
bool privateNetwork(std::string& why) {
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) {
    why = std::string("loopback up: ") + std::strerror(errno);
    return false;
  }
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << "1024 65535\n";
  range.close();
  if (!range) {
    why = "ip_local_port_range cannot be widened";
    return false;
  }
  return true;
}

struct Plan {
  long gateways = 20000;
  double seconds = 10;
  size_t rounds = 3;
  double perGateway = 9.5;
  // Simulators that poll for their answers instead of sleeping: over
  // loopback the bridge otherwise pays, in every acknowledgement it sends,
  // for waking the simulator it goes to (about a tenth of its CPU at 20,000
  // gateways), which gateways on other machines never cost it.
  bool spin = true;
  // The bridge's router pool sizes, each run in every round.
  std::vector<size_t> connections{1};
  long perSim = 0;  // gateways per simulator process at most
  bench::Cores cores;
  // The router stand-in's own, where the machine has them: sharing the
  // simulators' cores, it was starved by them, its receive window closed
  // and the bridge was measured against a stalled router.
  std::vector<int> routerCores;
};

// What the simulators of one run counted.
struct SimCounts {
  long pushSent = 0, pushAcked = 0, pullSent = 0, pullAcked = 0;
  double ackRate = 0;  // PUSH_ACK per second of sending, all simulators
};

// The simulators of one run, as processes on the driver cores, the gateways
// split between them with distinct EUIs, and within each spread over
// loopback source addresses of their own (bench-gateway-fleet): the bridge
// admits only so many new gateways per address.
constexpr long kPerSource = 500;
class Sims {
 public:
  Sims(const Plan& plan, long gateways, double rate, const std::string& bridge, double seconds) {
    bench::PinThisThread(plan.cores.driver);
    // As few processes as the limit allows, with equal shares.
    const long n = (gateways + plan.perSim - 1) / plan.perSim;
    const long share = ((gateways + n - 1) / n + kPerSource - 1) / kPerSource * kPerSource;
    for (long i = 0; i < n; i++) {
      const long first = i * share;
      const long count = std::min(share, gateways - first);
      char rateText[32], secondsText[32], eui[32];
      std::snprintf(rateText, sizeof rateText, "%g",
                    rate * static_cast<double>(count) / static_cast<double>(gateways));
      std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
      std::snprintf(eui, sizeof eui, "%016llx",
                    0xAA555A0000000001ULL + static_cast<unsigned long long>(first));
      procs_.push_back(std::make_unique<Process>(std::vector<std::string>{
          FLEET_BINARY, "--bridge", bridge, "--gateways", std::to_string(count), "--rate", rateText,
          "--duration", secondsText, "--first-eui", eui, "--per-source", std::to_string(kPerSource),
          "--source-index", std::to_string(first / kPerSource), "--spin", plan.spin ? "1" : "0"}));
    }
  }
  // Ends the sending early; the counts stay.
  void Stop() {
    for (auto& p : procs_) p->Signal(SIGINT);
  }
  // Whether every simulator has ended, waiting up to `wait`.
  bool Ended(std::chrono::milliseconds wait) {
    for (auto& p : procs_) {
      if (p->Wait(wait) < 0) return false;
    }
    return true;
  }
  SimCounts Counts() {
    SimCounts c;
    for (auto& p : procs_) {
      if (p->Wait(30s) != 0) {
        for (const auto& l : p->StderrLines()) std::fprintf(stderr, "simulator: %s\n", l.c_str());
      }
      p->WaitStdout([](const std::string& l) { return l.rfind("PUSH_ACK rate", 0) == 0; }, 5s);
      for (const auto& l : p->StdoutLines()) {
        auto value = [&] { return std::stod(l.substr(l.find_first_of("0123456789"))); };
        if (l.rfind("  PUSH_DATA", 0) == 0) c.pushSent += static_cast<long>(value());
        if (l.rfind("  PULL_DATA", 0) == 0) c.pullSent += static_cast<long>(value());
        if (l.rfind("PUSH_ACK received", 0) == 0) c.pushAcked += static_cast<long>(value());
        if (l.rfind("PULL_ACK received", 0) == 0) c.pullAcked += static_cast<long>(value());
        if (l.rfind("PUSH_ACK rate", 0) == 0) c.ackRate += value();
      }
    }
    return c;
  }

 private:
  std::vector<std::unique_ptr<Process>> procs_;
};

// The UDP path alone: the gateway backend in this process, with consumers
// that take every record at once. Lives on the subject cores.
class UDPPath {
 public:
  explicit UDPPath(const Plan& plan) {
    bench::PinThisThread(plan.cores.subject);
    ferrowick::log::SetThreshold(2);
    backend_.emplace("bench_bridge");
    bench::PinThisThread(plan.cores.driver);
  }
  std::string Addr() const { return backend_->Addr(); }
  // Frames handed on so far.
  long Frames() const { return static_cast<long>(backend_->Frames()); }
  // CPU time of its threads so far: this process also runs the busy
  // threads of a loaded round.
  double CPUSeconds() const { return bench::ThreadsCPUSeconds({"gw-", bench::DrainedBackend::kDrainThreads}); }

 private:
  std::optional<bench::DrainedBackend> backend_;
};

// The UDP path's rate: frames handed on per second over the steady part,
// which begins, as for the whole bridge, once the gateways are known; and
// the cores it kept busy meanwhile.
struct UDPRun {
  double rate = 0;
  double cores = 0;
};

UDPRun runUDPPath(const Plan& plan, UDPPath& udp) {
  const double rate = plan.perGateway * static_cast<double>(plan.gateways);
  constexpr auto warmUp = 5s;
  Sims sims(plan, plan.gateways, rate, udp.Addr(),
            std::chrono::duration<double>(warmUp).count() + plan.seconds);
  const auto start = Clock::now();
  const auto until = [&](Clock::time_point t) {
    while (Clock::now() < t && !sims.Ended(100ms)) {
    }
  };
  until(start + warmUp);
  const long from = udp.Frames();
  const double cpuFrom = udp.CPUSeconds();
  const auto steadyFrom = Clock::now();
  until(steadyFrom +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds)));
  const long to = udp.Frames();
  const double cpu = udp.CPUSeconds() - cpuFrom;
  const double seconds = std::chrono::duration<double>(Clock::now() - steadyFrom).count();
  sims.Stop();
  (void)sims.Counts();
  if (seconds <= 0) return {};
  return {static_cast<double>(to - from) / seconds, cpu / seconds};
}

// One run of the whole bridge.
struct BridgeRun {
  long gateways = 0;
  size_t subscribed = 0, publishing = 0;
  SimCounts sims;
  long uplinksArrived = 0;
  double seconds = 0;     // of the steady part
  double cpuSeconds = 0;  // the bridge's, over the steady part
  double readLoopSeconds = 0;  // the part of it in the read loops
  ProcStatus before, peak;
  int routerConnections = 0;
  long errors = 0;  // error lines the bridge logged
  // The router's arrivals second by second: a round can average well while
  // its uplinks come in bursts with seconds of nothing in between.
  long stalledSeconds = 0;  // seconds of the steady part with under a fifth of the offered rate
  double slowestSecond = -1;  // uplinks/s in the slowest whole second of it
  double UplinkRate() const {
    return seconds > 0 ? static_cast<double>(uplinksArrived) / seconds : 0;
  }
  // The cores the bridge kept busy meanwhile.
  double Cores() const { return seconds > 0 ? cpuSeconds / seconds : 0; }
  double ReadLoopCores() const { return seconds > 0 ? readLoopSeconds / seconds : 0; }
};

BridgeRun runBridge(const Plan& plan, long gateways, double rate, double seconds,
                    size_t connections = 1) {
  BridgeRun r;
  r.gateways = gateways;
  std::mutex mu;
  std::set<std::string> subscribed;  // guarded by mu
  std::string ready;                 // guarded by mu
  std::atomic<long> publishing{0}, uplinks{0};
  bench::PinThisThread(plan.routerCores);
  // The stand-in counts uplinks instead of printing each: one JSON line per
  // message would measure its printing, not the bridge.
  Process localnet({LOCALNET_BINARY, "--router", "127.0.0.1:0", "--discovery", "127.0.0.1:0",
                    "--account", "127.0.0.1:0", "--count-only"},
                   {}, [&](const std::string& line) {
                     if (line.find("\"event\":\"counts\"") != std::string::npos) {
                       uplinks = bench::LineNumber(line, "uplink");
                       publishing = bench::LineNumber(line, "uplink_streams");
                     } else if (line.find("\"event\":\"subscribe\"") != std::string::npos) {
                       std::lock_guard l(mu);
                       subscribed.insert(bench::LineText(line, "id"));
                     } else if (line.find("\"event\":\"ready\"") != std::string::npos) {
                       std::lock_guard l(mu);
                       ready = line;
                     }
                   });
  bench::PinThisThread(plan.cores.driver);
  std::string readyLine;
  for (int i = 0; i < 400 && readyLine.empty(); i++) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard l(mu);
    readyLine = ready;
  }
  if (readyLine.empty()) {
    std::fprintf(stderr, "bench_bridge: localnet did not start\n");
    std::exit(1);
  }
  std::string router = bench::LineText(readyLine, "router");
  int routerPort = std::stoi(router.substr(router.rfind(':') + 1));
  int udp = FreePort(true);
  bench::PinThisThread(plan.cores.subject);
  Process bridge({FERROWICK_BINARY, "--udp-bind", "127.0.0.1:" + std::to_string(udp),
                  "--ttn-discovery-server", bench::LineText(readyLine, "discovery"), "--ttn-account-server",
                  "", "--log-level", "2", "--max-gateways", std::to_string(gateways),
                  "--ttn-router-connections", std::to_string(connections)});
  bench::PinThisThread(plan.cores.driver);
  if (!bridge.WaitStderr([](const std::string&) { return false; }, 1500ms) &&
      bridge.Wait(0ms) >= 0) {
    std::fprintf(stderr, "bench_bridge: bridge did not start\n");
    std::exit(1);
  }
  r.before = procStatus(bridge.Pid());

  const double simSeconds = std::chrono::duration<double>(kWarmUp).count() + seconds;
  const auto start = Clock::now();
  Sims sims(plan, gateways, rate, "127.0.0.1:" + std::to_string(udp), simSeconds);
  long arrivedAtStart = -1, arrivedAtEnd = -1;
  // The whole bridge's CPU time and that of its read loops (its "gw-read"
  // threads), so that a round shows which side an uplink's cost is in.
  const std::string pid = std::to_string(bridge.Pid());
  auto cpuNow = [&] {
    return std::pair{bench::CPUSeconds(pid), bench::ThreadsCPUSeconds({"gw-read"}, pid)};
  };
  std::pair<double, double> cpuAtStart{};
  auto takeCPU = [&] {
    auto [all, loops] = cpuNow();
    r.cpuSeconds = all - cpuAtStart.first;
    r.readLoopSeconds = loops - cpuAtStart.second;
  };
  Clock::time_point steadyFrom, steadyEnd, secondFrom;
  long arrivedAtSecond = 0;
  auto sample = [&] {
    ProcStatus s = procStatus(bridge.Pid());
    r.peak.hwmKB = std::max(r.peak.hwmKB, s.hwmKB);
    r.peak.rssKB = std::max(r.peak.rssKB, s.rssKB);
    r.peak.threads = std::max(r.peak.threads, s.threads);
  };
  while (!sims.Ended(200ms)) {
    sample();
    const auto now = Clock::now();
    if (arrivedAtStart < 0 && (publishing.load() >= gateways || now - start > kWarmUp)) {
      arrivedAtStart = uplinks.load();
      cpuAtStart = cpuNow();
      steadyFrom = secondFrom = now;
      arrivedAtSecond = arrivedAtStart;
      r.routerConnections = connectionsTo(routerPort);
    }
    if (arrivedAtStart >= 0 && arrivedAtEnd < 0 && now - secondFrom >= 1s) {
      const long arrived = uplinks.load();
      const double perSecond = static_cast<double>(arrived - arrivedAtSecond) /
                               std::chrono::duration<double>(now - secondFrom).count();
      if (perSecond < rate / 5) r.stalledSeconds++;
      if (r.slowestSecond < 0 || perSecond < r.slowestSecond) r.slowestSecond = perSecond;
      arrivedAtSecond = arrived;
      secondFrom = now;
    }
    if (arrivedAtStart >= 0 && arrivedAtEnd < 0 &&
        now - steadyFrom >= std::chrono::duration<double>(seconds)) {
      arrivedAtEnd = uplinks.load();
      takeCPU();
      steadyEnd = now;
      sims.Stop();
    }
    if (now - start > std::chrono::duration<double>(simSeconds + 60)) break;
  }
  if (arrivedAtStart < 0) {  // the simulators ended before the warm-up did
    arrivedAtStart = 0;
    steadyFrom = start;
  }
  if (arrivedAtEnd < 0) {
    arrivedAtEnd = uplinks.load();
    takeCPU();
    steadyEnd = Clock::now();
  }
  sample();
  r.seconds = std::chrono::duration<double>(steadyEnd - steadyFrom).count();
  r.uplinksArrived = arrivedAtEnd - arrivedAtStart;
  r.sims = sims.Counts();
  {
    std::lock_guard l(mu);
    r.subscribed = subscribed.size();
  }
  r.publishing = static_cast<size_t>(publishing.load());
  bridge.Signal(SIGTERM);
  bridge.Wait(20s);
  // At log level 2 only errors are written; any is worth seeing.
  for (const auto& l : bridge.StderrLines()) {
    if (l.find("level=error") != std::string::npos && r.errors++ < 5)
      std::fprintf(stderr, "bridge: %s\n", l.c_str());
  }
  localnet.Signal(SIGTERM);
  localnet.Wait(10s);
  return r;
}

struct Round {
  UDPRun udp;  // the UDP path alone
  std::vector<BridgeRun> bridges;  // one per pool size, in the plan's order
};

// CPU time per frame or uplink, in microseconds; 0 for a run that moved none.
double microsEach(double cores, double perSecond) { return perSecond > 0 ? 1e6 * cores / perSecond : 0; }

// The UDP path and each pool size once, starting one further along the
// list each round.
Round measureRound(const Plan& plan, size_t index, UDPPath& udp) {
  Round r;
  r.bridges.resize(plan.connections.size());
  const double rate = plan.perGateway * static_cast<double>(plan.gateways);
  const size_t runs = plan.connections.size() + 1;
  for (size_t k = 0; k < runs; k++) {
    const size_t which = (k + index) % runs;
    if (which == 0) {
      r.udp = runUDPPath(plan, udp);
    } else {
      r.bridges[which - 1] = runBridge(plan, plan.gateways, rate, plan.seconds, plan.connections[which - 1]);
    }
  }
  return r;
}

void printRounds(const char* title, const Plan& plan, const std::vector<Round>& rounds, size_t pool) {
  // Each row reads the whole-bridge run of this pool size as r.bridge.
  struct View {
    const UDPRun& udp;
    const BridgeRun& bridge;
  };
  auto spread = [&](auto f) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(f(View{r.udp, r.bridges[pool]}));
    return bench::SpreadOf(v);
  };
  std::printf(
      "\n%s, %zu router connection(s), %ld gateways, %.0f uplinks/s offered, min / median / max of "
      "%zu rounds (load average now %s)\n",
      title, plan.connections[pool], plan.gateways, plan.perGateway * static_cast<double>(plan.gateways),
      rounds.size(), bench::LoadAverage().c_str());
  auto row = [](const char* name, const bench::Spread& s, const char* format, const char* goal) {
    std::printf("  %-48s %-30s %s\n", name, bench::Text(s, format).c_str(), goal);
  };
  row("frames/s handed on, UDP path alone", spread([](const View& r) { return r.udp.rate; }),
      "%.0f", "");
  row("uplinks/s at the router, whole bridge",
      spread([](const View& r) { return r.bridge.UplinkRate(); }), "%.0f", "");
  row("uplinks/s at the router / UDP path",
      spread([](const View& r) { return r.bridge.UplinkRate() / r.udp.rate; }), "%.2f", ">= 0.60");
  row("uplinks/s at the router, slowest second",
      spread([](const View& r) { return std::max(0.0, r.bridge.slowestSecond); }), "%.0f", "");
  row("seconds under a fifth of the offered rate",
      spread([](const View& r) { return static_cast<double>(r.bridge.stalledSeconds); }), "%.0f",
      "");
  row("gateways subscribed (Subscribe streams)",
      spread([](const View& r) { return static_cast<double>(r.bridge.subscribed); }), "%.0f",
      "all");
  row("gateways publishing (uplink streams)",
      spread([](const View& r) { return static_cast<double>(r.bridge.publishing); }), "%.0f",
      "all");
  row("router connections from the bridge",
      spread([](const View& r) { return static_cast<double>(r.bridge.routerConnections); }),
      "%.0f", std::to_string(plan.connections[pool]).c_str());
  row("PUSH_DATA unanswered by the bridge", spread([](const View& r) {
        return static_cast<double>(r.bridge.sims.pushSent - r.bridge.sims.pushAcked);
      }),
      "%.0f", "");
  row("error lines logged by the bridge",
      spread([](const View& r) { return static_cast<double>(r.bridge.errors); }), "%.0f", "0");
  row("bridge CPU, cores busy in the steady part",
      spread([](const View& r) { return r.bridge.Cores(); }), "%.2f", "");
  // The UDP path counts its own threads, the bridge its whole process. The
  // difference is not the TTN side's cost alone: a frame costs the UDP path
  // less where it is starved of CPU (loaded) than where it is not.
  row("CPU per frame handed on, UDP path alone (us)",
      spread([](const View& r) { return microsEach(r.udp.cores, r.udp.rate); }), "%.1f", "");
  row("CPU per uplink at the router, whole bridge (us)",
      spread([](const View& r) { return microsEach(r.bridge.Cores(), r.bridge.UplinkRate()); }),
      "%.1f", "");
  // The same cost in two parts: the read loops do the work that the UDP path
  // alone does too, the rest is what the TTN side adds.
  row("  of it in the read loops (us)", spread([](const View& r) {
        return microsEach(r.bridge.ReadLoopCores(), r.bridge.UplinkRate());
      }),
      "%.1f", "");
  row("  of it in the rest: TTN side, pumps, gRPC (us)", spread([](const View& r) {
        return microsEach(r.bridge.Cores() - r.bridge.ReadLoopCores(), r.bridge.UplinkRate());
      }),
      "%.1f", "");
  row("bridge peak RSS (MB)", spread([](const View& r) { return r.bridge.peak.hwmKB / 1024.0; }),
      "%.1f", "");
  row("RSS per gateway (KB)", spread([](const View& r) {
        return static_cast<double>(r.bridge.peak.hwmKB - r.bridge.before.rssKB) /
               static_cast<double>(r.bridge.gateways);
      }),
      "%.1f", "<= 64");
  row("bridge threads, peak",
      spread([](const View& r) { return static_cast<double>(r.bridge.peak.threads); }), "%.0f",
      "");
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  CLI::App app{"The whole bridge against the UDP path alone, quiet and loaded, in alternating rounds."};
  app.add_option("--gateways", plan.gateways, "simulated gateways")
      ->check(CLI::Range(10L, 100000L))
      ->capture_default_str();
  app.add_option("--seconds", plan.seconds, "seconds of steady traffic per run")
      ->check(CLI::Range(1.0, 120.0))
      ->capture_default_str();
  app.add_option("--rounds", plan.rounds, "rounds, quiet and loaded each")
      ->check(CLI::Range(1, 10))
      ->capture_default_str();
  app.add_option("--rate-per-gateway", plan.perGateway, "uplinks per second from each gateway")
      ->check(CLI::Range(0.1, 10.0))
      ->capture_default_str();
  app.add_option("--spin", plan.spin, "1: simulators poll for answers, 0: they sleep until one comes")
      ->capture_default_str();
  app.add_option("--router-connections", plan.connections,
                 "the bridge's router pool sizes, each run in every round")
      ->delimiter(',')
      ->check(CLI::Range(1, 8))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  // One socket per simulated gateway: as many simulator processes as the
  // descriptor limit asks for, and a namespace of our own where the
  // ephemeral ports would run out.
  rlimit nofile;
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  plan.perSim = std::min(15000L, static_cast<long>(nofile.rlim_cur) - 512);
  if (plan.perSim < 1000) {
    std::printf("bench_bridge: skipped: only %ld open files allowed\n",
                static_cast<long>(nofile.rlim_cur));
    return 0;
  }
  const long portsNeeded = plan.gateways + 4096;
  if (ephemeralPorts() < portsNeeded) {
    std::string why;
    if (!privateNetwork(why)) {
      std::printf(
          "bench_bridge: skipped: %ld gateways need %ld ephemeral ports, %ld are set, and a "
          "private network "
          "namespace with more is not possible here (%s)\n",
          plan.gateways, portsNeeded, ephemeralPorts(), why.c_str());
      return 0;
    }
    std::printf("private network namespace, ephemeral ports widened to %ld\n", ephemeralPorts());
  }
  // The stand-in needs about two cores at 150,000 uplinks/s: three leave it
  // room, so that what is measured is the bridge.
  plan.cores = bench::SplitCores(4, 7);
  plan.routerCores = plan.cores.driver;
  if (plan.cores.driver.size() >= 7) {
    plan.routerCores.assign(plan.cores.driver.end() - 3, plan.cores.driver.end());
    plan.cores.driver.resize(plan.cores.driver.size() - 3);
  }
  std::printf(
      "subject (UDP path or ferrowick) on CPUs %s, simulators on CPUs %s, router stand-in on "
      "CPUs %s; loaded: busy threads on CPUs %s\n%ld simulator process(es), %s\n",
      bench::CPUList(plan.cores.subject).c_str(), bench::CPUList(plan.cores.driver).c_str(),
      bench::CPUList(plan.routerCores).c_str(), bench::CPUList(plan.cores.load).c_str(),
      (plan.gateways + plan.perSim - 1) / plan.perSim,
      plan.spin ? "polling for answers" : "sleeping until answers come");
  std::fflush(stdout);

  std::vector<Round> quiet, loaded;
  {
    UDPPath udp(plan);
    for (size_t i = 0; i < plan.rounds; i++) quiet.push_back(measureRound(plan, i, udp));
    const auto bound = std::chrono::seconds(
        static_cast<long>(static_cast<double>(plan.rounds * (plan.connections.size() + 1)) *
                              (plan.seconds + 90) +
                          60));
    bench::Load load(plan.cores.load, bound);
    for (size_t i = 0; i < plan.rounds; i++) loaded.push_back(measureRound(plan, i, udp));
  }
  for (size_t p = 0; p < plan.connections.size(); p++) printRounds("quiet", plan, quiet, p);
  for (size_t p = 0; p < plan.connections.size(); p++) printRounds("loaded", plan, loaded, p);

  // Threads must not grow with the gateways; the idle cost is one gateway's.
  const long small = std::max(1L, plan.gateways / 10);
  BridgeRun tenth = runBridge(plan, small, plan.perGateway * static_cast<double>(small), 5);
  BridgeRun idle = runBridge(plan, 1, 1, 10);
  std::printf(
      "\nbridge threads, peak: %ld with %ld gateways, %ld with %ld, %ld with 1 (goal: the same)\n",
      tenth.peak.threads, small, quiet.empty() ? -1L : quiet[0].bridges[0].peak.threads, plan.gateways,
      idle.peak.threads);
  std::printf(
      "one gateway at 1 uplink/s: bridge CPU %.2f %% of one core, RSS %.1f MB (goal: under 1 %%)\n",
      idle.seconds > 0 ? 100 * idle.cpuSeconds / idle.seconds : 0.0, idle.peak.rssKB / 1024.0);
  return 0;
}
