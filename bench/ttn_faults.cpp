// bench_ttn_faults: the TTN backend under the faults an operator meets.
//   sessions  RSS per session, and RSS after 100,000 sessions came and went
//   outage    a 10 s router outage at 200 uplinks/s from 50 gateways: every
//             uplink handed to the backend must reach the router
//   lookups   10,000 new gateways against an account server answering in
//             100 ms
// The router and account server are ferrowick-localnet in a child process
// on loopback; every loop is bounded in count and in time. Each figure is
// taken over several rounds and printed as min/median/max.
//   bench_ttn_faults [sessions|outage|lookups] [rounds of sessions, default 10]

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/thethingsnetwork/backend.h"
#include "bench/proc_status.h"
#include "cmd/ferrowick/process_tuning.h"
#include "common/log.h"
#include "tests/support/fake_clock.h"

using namespace ferrowick;
using namespace std::chrono_literals;

namespace {

long rssKB() { return bench::ReadProcStatus().rssKB; }

// What the allocator holds for live allocations, as against what the kernel
// counts: the two apart tell a retention from memory kept by the allocator.
double heapInUseMB() { return double(mallinfo2().uordblks) / 1048576.0; }

lorawan::EUI64 eui(uint32_t n) {
  lorawan::EUI64 m;
  m.bytes = {0xb8, 0x27, 0xeb, 0x01, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return m;
}

gw::RXPacketBytes frame(const lorawan::EUI64& mac, uint32_t seq) {
  gw::RXPacketBytes f;
  f.RXInfo.MAC = mac;
  f.RXInfo.Timestamp = seq;
  f.RXInfo.Frequency = 868100000;
  f.RXInfo.CodeRate = "4/5";
  f.RXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
  f.PHYPayload.assign(23, 0x40);
  return f;
}

// The stand-in as a child in count-only mode; a thread keeps its counts.
struct Localnet {
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string router, account;
  std::atomic<long> uplinks{0};
  std::atomic<bool> final{false};
  std::thread reader;

  bool Start(std::vector<std::string> extra) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> args = {FERROWICK_LOCALNET, "--count-only", "--discovery", "127.0.0.1:0",
                                     "--account", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (std::find(args.begin(), args.end(), "--router") == args.end()) {
      args.insert(args.end(), {"--router", "127.0.0.1:0"});
    }
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
    char buf[4096];
    if (!fgets(buf, sizeof buf, out)) return false;
    std::string ready(buf);
    auto field = [&](const char* key) {
      auto p = ready.find(key);
      if (p == std::string::npos) return std::string();
      p += std::strlen(key);
      return ready.substr(p, ready.find('"', p) - p);
    };
    router = field("\"router\":\"");
    account = field("\"account\":\"");
    reader = std::thread([this] {
      char line[4096];
      while (fgets(line, sizeof line, out)) {
        if (const char* p = std::strstr(line, "\"uplink\":")) uplinks = std::atol(p + 9);
        if (std::strstr(line, "\"final\":true")) final = true;
      }
    });
    return !router.empty();
  }

  // Stops it as a router restart would (SIGTERM: open calls are cancelled
  // after its grace) and returns what it received in all.
  long Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (reader.joinable()) reader.join();
    if (out) fclose(out);
    out = nullptr;
    return uplinks.load();
  }
  ~Localnet() { Stop(); }
};

template <class Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// RSS per session, and what is left after 100,000 sessions came and went:
// 10 rounds of 10,000 gateways that send one uplink each and then fall
// silent; a fake clock moves past the idle limit to close them. The router
// runs in its own process, so the figures are the bridge's alone.
void sessions(int rounds) {
  Localnet ln;
  if (!ln.Start({})) return void(std::printf("could not start localnet\n"));
  FakeClock clock;
  thethingsnetwork::Backend::Options o;
  o.clock = &clock;
  o.maxGateways = 0;
  auto b = thethingsnetwork::Backend::NewBackend("", ln.router, o);
  if (!b) return void(std::printf("NewBackend: %s\n", std::string(b.error().Text()).c_str()));
  auto& backend = **b;
  // The process's tuning, as the run operation drives it: it gives back
  // what closed sessions freed.
  ProcessTuning tuning(clock, 5s, 5s);
  constexpr uint32_t kPerRound = 10'000;
  std::vector<double> perSession, trimMs;
  const long before = rssKB();
  long sent = 0, after = before;
  std::printf(
      "\nsessions: %d rounds of %u gateways that come and go (uplink + status stream each)\n",
      rounds, kPerRound);
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  // The allocator's arena cap (the environment's) changes what stays after
  // the sessions have gone.
  std::printf("  RSS before any session %.1f MB (heap in use %.1f MB), MALLOC_ARENA_MAX %s\n",
              before / 1024.0, heapInUseMB(), arenas ? arenas : "unset");
  for (int r = 0; r < rounds; r++) {
    long idle = rssKB();
    for (uint32_t i = 0; i < kPerRound; i++) {
      auto mac = eui(r * kPerRound + i);
      (void)backend.PublishGatewayRX(mac, frame(mac, i));
    }
    sent += kPerRound;
    bool ok = waitUntil([&] { return ln.uplinks >= sent; }, 60s);
    long open = rssKB();
    perSession.push_back(double(open - idle) / kPerRound);
    // What one trim costs the thread that makes it (the process tuning
    // trims periodically): with sessions open the heap is at its largest.
    auto t0 = std::chrono::steady_clock::now();
    malloc_trim(0);
    trimMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    // Past the idle limit in 5 s steps (the tick), then let the closes finish.
    for (int s = 0; s < 62; s++) clock.Advance(5s);
    waitUntil([&] { return backend.Counters().sessions.Value() == 0; }, 30s);
    std::this_thread::sleep_for(3s);  // the closer's grace
    clock.Advance(5s);                 // a tuning round after the closes
    after = rssKB();
    std::printf(
        "  round %d: %u open %.1f MB (%.1f KB each), all closed %.1f MB (heap in use %.1f MB)%s\n",
        r, kPerRound, open / 1024.0, perSession.back(), after / 1024.0, heapInUseMB(),
        ok ? "" : " (not all uplinks in 60 s)");
  }
  auto ps = stats(perSession);
  std::printf("  RSS per open session KB   min %.1f  median %.1f  max %.1f\n", ps.min, ps.median, ps.max);
  auto ts = stats(trimMs);
  std::printf("  malloc_trim(0) with %u sessions open, ms   min %.2f  median %.2f  max %.2f\n",
              kPerRound, ts.min, ts.median, ts.max);
  std::printf(
      "  RSS after %d sessions came and went %.1f MB, %+.1f %% of the level before (goal within 20 "
      "%%)\n",
      rounds * int(kPerRound), after / 1024.0, 100.0 * (after - before) / before);
  std::printf("  sessions now %lld, uplinks sent %ld, received %ld\n",
              (long long)backend.Counters().sessions.Value(), sent, ln.uplinks.load());
  backend.Close();
}

// 50 gateways, 4 uplinks/s each, 30 s; the router is away from second 10 to
// second 20 and comes back on the same address.
void outage() {
  std::vector<double> lost;
  for (int round = 0; round < 3; round++) {
    auto ln = std::make_unique<Localnet>();
    if (!ln->Start({})) return void(std::printf("could not start localnet\n"));
    std::string routerAddr = ln->router;
    auto b = thethingsnetwork::Backend::NewBackend("", routerAddr);
    if (!b) return void(std::printf("NewBackend: %s\n", std::string(b.error().Text()).c_str()));
    auto& backend = **b;
    backend.SetRxRateLimit(10);
    constexpr int kGateways = 50, kPerSecond = 200, kSeconds = 30;
    long received = 0, sent = 0;
    auto start = std::chrono::steady_clock::now();
    bool down = false, back = false;
    for (int tickN = 0; tickN < kSeconds * 10; tickN++) {
      auto at = start + tickN * 100ms;
      std::this_thread::sleep_until(at);
      if (!down && tickN == 100) {
        received += ln->Stop();
        ln.reset();
        down = true;
      }
      if (down && !back && tickN == 200) {
        ln = std::make_unique<Localnet>();
        if (!ln->Start({"--router", routerAddr})) return void(std::printf("restart failed\n"));
        back = true;
      }
      for (int k = 0; k < kPerSecond / 10; k++) {
        int g = (tickN * (kPerSecond / 10) + k) % kGateways;
        (void)backend.PublishGatewayRX(eui(g), frame(eui(g), uint32_t(sent)));
        sent++;
      }
    }
    // Let the reopened streams drain what they kept.
    waitUntil([&] { return received + ln->uplinks >= sent; }, 120s);
    backend.Close();
    received += ln->Stop();
    long dropped = long(backend.Counters().uplinksDropped[thethingsnetwork::DropReason::QueueFull].Value() +
                        backend.Counters().uplinksDropped[thethingsnetwork::DropReason::RateLimit].Value());
    std::printf("  round %d: sent %ld, received %ld, lost %ld (counted drops %ld), reconnects %llu\n",
                round, sent, received, sent - received, dropped,
                (unsigned long long)backend.Counters().routerReconnects.Value());
    lost.push_back(double(sent - received));
  }
  auto s = stats(lost);
  std::printf("outage 10 s, 200 uplinks/s from 50 gateways: uplinks lost min %.0f median %.0f max %.0f\n",
              s.min, s.median, s.max);
}

// 10,000 new gateways, one uplink each, against an account server that
// answers every lookup after 100 ms.
void lookups() {
  std::vector<double> secs;
  for (int round = 0; round < 3; round++) {
    Localnet ln;
    if (!ln.Start({"--account-delay", "100", "--account-knows-all"})) return void(std::printf("could not start localnet\n"));
    auto b = thethingsnetwork::Backend::NewBackend("", ln.router);
    if (!b) return void(std::printf("NewBackend: %s\n", std::string(b.error().Text()).c_str()));
    auto& backend = **b;
    (void)backend.SetAccount("http://" + ln.account, "client", "secret");
    constexpr uint32_t kGateways = 10'000;
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kGateways; i++) {
      auto mac = eui(0x100000 + i);
      (void)backend.PublishGatewayRX(mac, frame(mac, i));
    }
    const auto& n = backend.Counters().accountLookups;
    bool ok = waitUntil([&] {
      return n[thethingsnetwork::LookupResult::OK].Value() + n[thethingsnetwork::LookupResult::Error].Value() >= kGateways;
    }, 120s);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bool delivered = waitUntil([&] { return ln.uplinks >= long(kGateways); }, 60s);
    std::printf("  round %d: %u lookups in %.2f s (%llu ok, %llu failed)%s; uplinks delivered %ld%s\n", round,
                kGateways, s, (unsigned long long)n[thethingsnetwork::LookupResult::OK].Value(),
                (unsigned long long)n[thethingsnetwork::LookupResult::Error].Value(), ok ? "" : " (cut at 120 s)",
                ln.uplinks.load(), delivered ? "" : " (not all)");
    secs.push_back(s);
    backend.Close();
  }
  auto s = stats(secs);
  std::printf("lookups of 10,000 new gateways, 100 ms each: s min %.2f median %.2f max %.2f (goal < 30)\n",
              s.min, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  log::SetThreshold(1);  // the warnings of an outage are not the figures
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "lookups") lookups();
  if (only.empty() || only == "outage") outage();
  if (only.empty() || only == "sessions") sessions(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
  return 0;
}
