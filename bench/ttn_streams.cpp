// bench_ttn: what the TTN backend costs per gateway and how fast uplinks
// leave it. The router is ferrowick-localnet in a child process on loopback;
// every loop is bounded in count and in time.

#include <benchmark/benchmark.h>
#include <grpcpp/support/slice.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/thethingsnetwork/backend.h"
#include "backend/thethingsnetwork/convert.h"
#include "backend/thethingsnetwork/rate_meter.h"
#include "backend/thethingsnetwork/send_queue.h"
#include "bench/proc_status.h"
#include "bench/typical_uplink.h"
#include "common/log.h"

using namespace ferrowick;
using namespace std::chrono_literals;

namespace {

long rssKB() { return bench::ReadProcStatus().rssKB; }
long threads() { return bench::ReadProcStatus().threads; }

// The index goes big-endian into the last four bytes, so different indexes give different
// gateways: eui(258) ends in 00 00 01 02.
ferrowick::lorawan::EUI64 eui(uint32_t n) {
  ferrowick::lorawan::EUI64 m;
  m.bytes = {0xb8, 0x27, 0xeb, 0x00, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return m;
}

// The stand-in as a child; a thread counts its event lines.
struct Localnet {
  // Stays -1 until Start forks. Stop signals only a positive pid, because kill with -1 would reach
  // every process this user may signal.
  pid_t pid = -1;
  FILE* out = nullptr;
  std::string router;
  // Written by the reader thread while the benchmark polls them. They are running totals that
  // nothing resets, so a later phase must subtract the value it began with.
  std::atomic<long> uplinks{0}, subscribes{0};
  std::thread reader;

  // Blocks until the child prints its first line, which carries the router address it really got
  // for port 0.
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(FERROWICK_LOCALNET, FERROWICK_LOCALNET, "--router", "127.0.0.1:0", "--discovery",
            "127.0.0.1:0", "--account", "127.0.0.1:0", nullptr);
      // Reached only when execl fails. The parent then reads end of file instead of a ready line,
      // and Start returns false.
      _exit(127);
    }
    // The parent must give up its write end, or the reader would never see end of file after the
    // child exits and the join in Stop would hang.
    close(fds[1]);
    out = fdopen(fds[0], "r");
    char buf[4096];
    if (!fgets(buf, sizeof buf, out)) return false;
    std::string ready(buf);
    auto p = ready.find("\"router\":\"");
    if (p == std::string::npos) return false;
    // The search text is 10 characters long, so p + 10 is the first character of the address and
    // the next quote ends it.
    router = ready.substr(p + 10, ready.find('"', p + 10) - p - 10);
    // Reads on from the same FILE, so lines already buffered behind the ready line still count.
    // Draining the pipe also keeps the child from blocking on a full one.
    reader = std::thread([this] {
      char line[8192];
      while (fgets(line, sizeof line, out)) {
        if (std::strstr(line, "\"event\":\"uplink\"")) uplinks++;
        else if (std::strstr(line, "\"event\":\"subscribe\"")) subscribes++;
      }
    });
    return true;
  }

  // The child has to end before the join: its exit closes the write end of the pipe, which ends
  // the reader's loop.
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (reader.joinable()) reader.join();
  }
};

// Polls every 10 ms, so a measured wait can run over by about that much. A condition that already
// holds returns without sleeping.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void sessionsAndThroughput() {
  Localnet ln;
  if (!ln.Start()) {
    std::printf("could not start %s\n", FERROWICK_LOCALNET);
    return;
  }
  auto b = thethingsnetwork::Backend::NewBackend("", ln.router);
  if (!b) {
    std::printf("NewBackend: %s\n", std::string(b.error().Text()).c_str());
    ln.Stop();
    return;
  }
  auto& backend = **b;
  long baseRSS = rssKB(), baseThreads = threads();
  std::printf("\nsessions (uplink + status + downlink stream each), router in a child process\n");
  std::printf("%10s %10s %12s %14s %10s\n", "gateways", "threads", "RSS MB", "KB/gateway", "open s");
  uint32_t made = 0;
  // Targets are cumulative: the rows open 1000, then 4000, then 5000 more gateways. The open time
  // covers only the new ones, while KB/gateway divides the growth since the baseline by the whole
  // target.
  for (uint32_t target : {1000u, 5000u, 10000u}) {
    auto t0 = std::chrono::steady_clock::now();
    for (; made < target; made++) {
      (void)backend.SubscribeGatewayTX(eui(made));
      (void)backend.PublishGatewayRX(eui(made), bench::TypicalUplink(eui(made)));
    }
    bool ok = waitUntil([&] { return ln.subscribes >= long(target) && ln.uplinks >= long(target); },
                        60s);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rss = rssKB();
    std::printf("%10u %10ld %12.1f %14.1f %10.2f%s\n", target, threads(), rss / 1024.0,
                double(rss - baseRSS) / target, secs, ok ? "" : "  (not all streams open in 60 s)");
  }
  std::printf("threads before any gateway: %ld\n", baseThreads);

  // Throughput: bursts of 10 frames per gateway over 100 gateways, waiting
  // for each round to arrive, so the queues of 10 never overflow.
  constexpr int kGateways = 100;
  const int kRounds = std::getenv("TTN_BENCH_ROUNDS") ? std::atoi(std::getenv("TTN_BENCH_ROUNDS")) : 200;
  // The uplinks that opened the sessions are already in the counter, so deliveries are counted
  // from here. Gateways 0 to 99 are reused.
  long before = ln.uplinks;
  long rssBefore = rssKB();
  auto t0 = std::chrono::steady_clock::now();
  int64_t publishNs = 0;
  long sent = 0;
  for (int r = 0; r < kRounds; r++) {
    auto p0 = std::chrono::steady_clock::now();
    for (int g = 0; g < kGateways; g++) {
      for (int k = 0; k < 10; k++) (void)backend.PublishGatewayRX(eui(g), bench::TypicalUplink(eui(g)));
    }
    // Covers the publishing calls and the building of their frames, but not the wait for arrival
    // below.
    publishNs += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - p0).count();
    sent += kGateways * 10;
    // A round that does not arrive within 20 s ends the run; the table then shows delivered below
    // sent.
    if (!waitUntil([&] { return ln.uplinks - before >= sent; }, 20s)) break;
  }
  // Includes the polling: a round of 1000 frames that sleeps even once takes 10 ms or more, so it
  // cannot show above 100,000/s.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long delivered = ln.uplinks - before;
  std::printf("\nuplinks, %d gateways, bursts of 10\n", kGateways);
  std::printf("%10s %10s %14s %18s %14s\n", "sent", "delivered", "delivered/s",
              "PublishGatewayRX ns", "RSS change MB");
  std::printf("%10ld %10ld %14.0f %18.0f %14.1f\n", sent, delivered, delivered / secs,
              double(publishNs) / double(sent), (rssKB() - rssBefore) / 1024.0);

  auto c0 = std::chrono::steady_clock::now();
  backend.Close();
  std::printf("\nClose of %u sessions: %.2f s\n", made,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
  // Destroys the backend while its router is still running; the reference `backend` is dead from
  // here on.
  b->reset();
  ln.Stop();
}

// Builds a new message on every pass; the frame and the time are made beforehand, so only the
// conversion is timed.
void BM_convertRXPacket(benchmark::State& state) {
  auto f = bench::TypicalUplink(eui(1));
  auto now = SystemClock().Now();
  for (auto _ : state) benchmark::DoNotOptimize(thethingsnetwork::convertRXPacket(f, now));
}
BENCHMARK(BM_convertRXPacket);

// As PublishGatewayRX converts: into a message refilled frame after frame.
void BM_convertRXPacketInto(benchmark::State& state) {
  auto f = bench::TypicalUplink(eui(1));
  auto now = SystemClock().Now();
  router::UplinkMessage msg;
  for (auto _ : state) {
    thethingsnetwork::convertRXPacketInto(f, now, msg);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_convertRXPacketInto);

// The resend window's memory at full rate: every stream's window full, so
// that each message handed in makes room by letting go of that stream's
// oldest, written long before and long out of the cache; its bytes in a
// slice of its own, as the send streams make them. Arguments: streams,
// messages each holds.
void BM_ResendWindowTurnover(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  const auto held = static_cast<size_t>(state.range(1));
  thethingsnetwork::SendQueueLimits limits;
  limits.messages = held;
  // Every queue call gets the same instant `at`, so no time passes for the queues and neither hour
  // can run out during the run.
  limits.age = std::chrono::hours(1);
  limits.confirmAfter = std::chrono::hours(1);
  std::vector<std::unique_ptr<thethingsnetwork::SendQueue<grpc::Slice>>> queues;
  for (size_t i = 0; i < streams; i++)
    queues.push_back(std::make_unique<thethingsnetwork::SendQueue<grpc::Slice>>(limits));
  const router::UplinkMessage msg = thethingsnetwork::convertRXPacket(bench::TypicalUplink(eui(1)), SystemClock().Now());
  // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so it must
  // come first. The message is const, so once is enough.
  const size_t length = msg.ByteSizeLong();
  const MonoTime at{};
  thethingsnetwork::SendQueueTally tally;
  auto hand = [&](thethingsnetwork::SendQueue<grpc::Slice>& q) {
    grpc::Slice bytes(length);
    // The slice offers its bytes only as const. They are written here, before the move into the
    // queue, while nothing else holds them.
    msg.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(bytes.begin()));
    tally += q.Push(std::move(bytes), static_cast<int64_t>(length), at, 1);
    auto m = q.Next(at, tally);
    q.Written(std::move(*m), at, 1);
  };
  // Fills the windows outside the timed loop, one message per stream in each pass, so that
  // messages of one stream are not allocated back to back.
  for (size_t k = 0; k < held; k++)
    for (auto& q : queues) hand(*q);
  size_t i = 0;
  for (auto _ : state) {
    hand(*queues[i]);
    // Round robin: with 20000 streams, a queue is touched again only after 20000 iterations.
    if (++i == streams) i = 0;
  }
  benchmark::DoNotOptimize(tally);
}
// The windows hold 1000 x 1000 = 1 million messages in the first case and 20000 x 100 = 2 million
// in the second.
BENCHMARK(BM_ResendWindowTurnover)->Args({1000, 1000})->Args({20000, 100})->Unit(benchmark::kNanosecond);

void BM_RateMeterUpdateAndRate(benchmark::State& state) {
  // Static, so that the four threads of the second run share one meter and their contention is
  // measured too.
  static thethingsnetwork::RateMeter m;
  for (auto _ : state) {
    m.Update(1);
    benchmark::DoNotOptimize(m.Rate());
  }
}
BENCHMARK(BM_RateMeterUpdateAndRate)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  log::SetThreshold(2);  // stream warnings of a loaded run are not the figures
  // With a filter, only the micro-benchmarks it names: the sessions take
  // a router and a minute.
  bool filtered = false;
  // Compares just the 18 characters of the flag's name, so any value after it matches. This has to
  // run before Initialize, which removes the flags it recognises from argv.
  for (int i = 1; i < argc; i++) filtered |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
  benchmark::Initialize(&argc, argv);
  if (!filtered) {
    sessionsAndThroughput();
    std::printf("\n");
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
