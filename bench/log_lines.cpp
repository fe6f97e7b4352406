// bench_log: what a log line at level 4 costs the thread that writes it, with
// standard error to a file: the batched writer (one write(2) per batch of a
// thread's lines) against one write(2) per line, the way lines were written
// before, measured in the same process in alternating batches, on 1 and 4
// threads, quiet and with busy threads on half the cores. Lines are those of
// a received PUSH_DATA: three per datagram, about 200 bytes each.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "common/log.h"

using namespace ferrowick;
namespace bench = ferrowick::bench;

namespace {

// The writer before batching: each line with its own write(2).
class OneWritePerLine final : public log::Sink {
 public:
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

struct Addr {
  std::string String() const { return "127.0.0.1:40123"; }
};

void datagramLines(uint64_t i) {
  static const uint8_t frame[] = {0x40, 0xc4, 0x1b, 0x01, 0x26, 0x80, 0x01, 0x00,
                                  0x01, 0x5e, 0x93, 0x2d, 0x0b, 0xb9, 0x50, 0xcc,
                                  0x89, 0x0d, 0x3c, 0x54, 0xeb, 0xde, 0xf9, 0x95};
  Addr addr;
  log::Base64 data{frame};
  log::Info("gateway: received udp packet from gateway", log::F("addr", addr),
            log::F("protocol_version", 2), log::F("type", "PushData"));
  log::Info("gateway: stat packet received", log::F("addr", addr),
            log::F("mac", "0102030405060708"), log::F("random_token", i & 0xFFFF));
  log::Info("gateway: rxpk packet received", log::F("addr", addr), log::F("data", data),
            log::F("mac", "0102030405060708"));
}

// ns per datagram (three lines) on `threads` threads, each writing `count`.
double batchNs(size_t threads, size_t count) {
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  std::atomic<int64_t> ns{0};
  for (size_t t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      while (!go.load()) {
      }
      auto t0 = std::chrono::steady_clock::now();
      for (size_t i = 0; i < count; i++) datagramLines(t * count + i);
      log::Flush();
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
                .count();
    });
  }
  go = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(ns.load()) / static_cast<double>(threads * count);
}

}  // namespace

int main() {
  const bench::Cores cores = bench::SplitCores(4, 1);
  char path[] = "/tmp/bench_log_XXXXXX";
  int fd = mkstemp(path);
  ::close(fd);
  fd = ::open(path, O_WRONLY | O_APPEND);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  bench::PinThisThread(cores.subject);
  log::SetThreshold(4);
  OneWritePerLine perLine;

  constexpr size_t kRounds = 5, kTurns = 10, kDatagrams = 2000;
  struct Row {
    size_t threads;
    bool loaded;
    std::vector<double> batched, perLine;
  };
  std::vector<Row> rows;
  for (int loaded = 0; loaded < 2; loaded++) {
    std::optional<bench::Load> load;
    if (loaded) load.emplace(cores.load, std::chrono::seconds(120));
    for (size_t threads : {size_t{1}, size_t{4}}) {
      Row row{threads, loaded != 0, {}, {}};
      for (size_t r = 0; r < kRounds; r++) {
        double b = 0, p = 0;
        for (size_t turn = 0; turn < kTurns; turn++) {
          log::SetSink(nullptr);
          b += batchNs(threads, kDatagrams);
          log::SetSink(&perLine);
          p += batchNs(threads, kDatagrams);
          log::SetSink(nullptr);
          if (ftruncate(fd, 0) != 0) std::perror("bench_log: truncate");
        }
        row.batched.push_back(b / kTurns);
        row.perLine.push_back(p / kTurns);
      }
      rows.push_back(row);
    }
  }
  log::FlushAll();
  dup2(saved, STDERR_FILENO);
  ::close(fd);
  unlink(path);

  std::printf(
      "three level-4 lines per datagram to a file, ns per datagram on each thread, min / median / "
      "max of "
      "%zu rounds\n(threads on CPUs %s; loaded: busy threads on CPUs %s; load average now %s)\n",
      kRounds, bench::CPUList(cores.subject).c_str(), bench::CPUList(cores.load).c_str(),
      bench::LoadAverage().c_str());
  for (const auto& r : rows) {
    std::vector<double> ratio;
    for (size_t i = 0; i < r.batched.size(); i++) ratio.push_back(r.perLine[i] / r.batched[i]);
    std::printf("%-7s %zu thread(s): batched %s ns, one write per line %s ns, speed-up %s x\n",
                r.loaded ? "loaded" : "quiet", r.threads,
                bench::Text(bench::SpreadOf(r.batched), "%.0f").c_str(),
                bench::Text(bench::SpreadOf(r.perLine), "%.0f").c_str(),
                bench::Text(bench::SpreadOf(ratio)).c_str());
  }
  return 0;
}
