// bench_udp: acknowledged PUSH_DATA per second and acknowledgement latency
// of the gateway backend, measured with simulated gateways over loopback,
// against a bare loop that only answers each datagram. Both live in this
// process on the same cores, the simulator on others; every round runs the
// bare loop, the backend at log level 2 and at log level 4 (standard error
// to a file) in turn, and each ratio is taken within its round. The rounds
// run on a quiet machine and again with busy threads on half the cores.
//
//   bench_udp [--rounds N] [--seconds S] [--rss-60]
//     N rounds each, quiet and loaded (default 3); S seconds per run
//     (default 3); --rss-60 adds a 60 s run at 20k/s and compares its RSS
//     with the RSS after 10 s.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/drained_backend.h"
#include "bench/harness.h"
#include "bench/proc_status.h"
#include "common/log.h"
#include "gateway/backend.h"
#include "tools/gwsim/simulator.h"

using namespace ferrowick;
using namespace std::chrono_literals;

namespace {

// The bare baseline: one thread, recvmmsg / sendmmsg, a 4-byte answer per
// datagram and nothing else.
class BareLoop {
 public:
  BareLoop() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int buf = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BareLoop() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RD);
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    constexpr int batch = 32;
    static uint8_t bufs[batch][2048];
    uint8_t acks[batch][4];
    sockaddr_storage from[batch];
    mmsghdr in[batch], out[batch];
    iovec iin[batch], iout[batch];
    while (!stop_) {
      for (int i = 0; i < batch; i++) {
        iin[i] = {bufs[i], sizeof bufs[i]};
        in[i] = {};
        in[i].msg_hdr.msg_iov = &iin[i];
        in[i].msg_hdr.msg_iovlen = 1;
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(fd_, in, batch, MSG_WAITFORONE, nullptr);
      if (stop_ || n <= 0) continue;
      int m = 0;
      for (int i = 0; i < n; i++) {
        if (in[i].msg_len < 4) continue;
        acks[m][0] = bufs[i][0];
        acks[m][1] = bufs[i][1];
        acks[m][2] = bufs[i][2];
        acks[m][3] = bufs[i][3] == 2 ? 4 : 1;
        iout[m] = {acks[m], 4};
        out[m] = {};
        out[m].msg_hdr.msg_iov = &iout[m];
        out[m].msg_hdr.msg_iovlen = 1;
        out[m].msg_hdr.msg_name = &from[i];
        out[m].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        m++;
      }
      for (int done = 0; done < m;) {
        int s = sendmmsg(fd_, out + done, static_cast<unsigned>(m - done), 0);
        if (s <= 0) break;
        done += s;
      }
    }
  }
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The gateway backend with its queues drained, as the service's pumps do.
struct Bridge : bench::DrainedBackend {
  Bridge() : DrainedBackend("bench_udp") {}
};

// Log level 4 writes every line; the lines go to a file, as an operator's
// service manager would keep them. Emptied between runs: at the top rate
// the bridge writes some 100 MB a second.
class StderrToFile {
 public:
  StderrToFile() {
    std::snprintf(path_, sizeof path_, "/tmp/bench_udp_log_XXXXXX");
    int fd = mkstemp(path_);
    ::close(fd);
    fd_ = ::open(path_, O_WRONLY | O_APPEND);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    log::FlushAll();
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    unlink(path_);
  }
  void Empty() {
    log::FlushAll();
    if (ftruncate(fd_, 0) != 0) std::perror("bench_udp: truncate");
  }

 private:
  char path_[64];
  int fd_, saved_;
};

gwsim::Summary drive(const std::string& addr, double rate, std::chrono::seconds d, size_t threads) {
  gwsim::Config c;
  c.bridge = addr;
  c.gateways = 100;
  c.rate = rate;
  c.window = 8;
  c.framesPerPush = 1;
  c.statInterval = 0s;
  c.pullInterval = 10s;
  c.duration = d;
  c.threads = threads;
  c.linger = 200ms;
  auto s = gwsim::Run(c);
  if (!s) {
    std::fprintf(stderr, "bench_udp: %s\n", std::string(s.error().Text()).c_str());
    std::exit(1);
  }
  return *s;
}

double rateOf(const gwsim::Summary& s) {
  return s.seconds > 0 ? static_cast<double>(s.pushAcks) / s.seconds : 0;
}
double lostOf(const gwsim::Summary& s) {
  return static_cast<double>(s.pushSent + s.pullSent - s.pushAcks - s.pullAcks);
}
double p99Of(const gwsim::Summary& s) { return static_cast<double>(s.p99.count()) / 1e3; }

enum Run { Bare, Level2, Level4, Runs };
const char* const runName[Runs] = {"bare loop", "log level 2", "log level 4"};

struct Round {
  gwsim::Summary flood[Runs], at20k[Runs];
};

// One round: each run in turn, the order rotated from round to round so
// that none always comes first.
Round measureRound(size_t index, const std::string& bareAddr, const std::string& bridgeAddr,
                   StderrToFile& logFile, std::chrono::seconds seconds) {
  constexpr size_t floodThreads = 4;
  Round r;
  for (int rate : {0, 20000}) {
    for (size_t k = 0; k < Runs; k++) {
      const Run run = static_cast<Run>((k + index) % Runs);
      log::SetThreshold(run == Level4 ? 4 : 2);
      const std::string& addr = run == Bare ? bareAddr : bridgeAddr;
      gwsim::Summary s =
          rate == 0 ? drive(addr, 0, seconds, floodThreads) : drive(addr, rate, seconds, 2);
      (rate == 0 ? r.flood : r.at20k)[run] = s;
      log::SetThreshold(2);
      logFile.Empty();
    }
  }
  return r;
}

void printRounds(const char* title, const std::vector<Round>& rounds) {
  auto spread = [&](auto f) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(f(r));
    return bench::SpreadOf(v);
  };
  std::printf("\n%s, min / median / max of %zu rounds (load average now %s)\n", title,
              rounds.size(), bench::LoadAverage().c_str());
  std::printf("  %-46s %-28s %s\n", "", "", "goal");
  auto row = [](const char* name, const bench::Spread& s, const char* format, const char* goal) {
    std::printf("  %-46s %-28s %s\n", name, bench::Text(s, format).c_str(), goal);
  };
  for (Run run : {Bare, Level2, Level4}) {
    std::string name = std::string("PUSH_ACK/s, closed loop, ") + runName[run];
    row(name.c_str(), spread([run](const Round& r) { return rateOf(r.flood[run]); }), "%.0f", "");
  }
  row("PUSH_ACK rate / bare loop, log level 2",
      spread([](const Round& r) { return rateOf(r.flood[Level2]) / rateOf(r.flood[Bare]); }),
      "%.2f", ">= 0.90");
  row("PUSH_ACK rate / bare loop, log level 4 to a file",
      spread([](const Round& r) { return rateOf(r.flood[Level4]) / rateOf(r.flood[Bare]); }),
      "%.2f", ">= 0.50");
  // What logging every datagram costs, apart from the rest of the path.
  row("PUSH_ACK rate, log level 4 / log level 2",
      spread([](const Round& r) { return rateOf(r.flood[Level4]) / rateOf(r.flood[Level2]); }),
      "%.2f", "");
  for (Run run : {Bare, Level2, Level4}) {
    std::string name = std::string("ack p99 at 20000/s (us), ") + runName[run];
    row(name.c_str(), spread([run](const Round& r) { return p99Of(r.at20k[run]); }), "%.1f", "");
  }
  row("ack p99 at 20000/s / bare loop, log level 2",
      spread([](const Round& r) { return p99Of(r.at20k[Level2]) / p99Of(r.at20k[Bare]); }), "%.2f",
      "<= 2.00");
  row("ack p99 at 20000/s / bare loop, log level 4",
      spread([](const Round& r) { return p99Of(r.at20k[Level4]) / p99Of(r.at20k[Bare]); }), "%.2f",
      "<= 2.00");
  for (Run run : {Level2, Level4}) {
    std::string name = std::string("unanswered at 20000/s, ") + runName[run];
    row(name.c_str(), spread([run](const Round& r) { return lostOf(r.at20k[run]); }), "%.0f", "0");
  }
  for (Run run : {Level2, Level4}) {
    std::string name = std::string("unanswered in the closed loop, ") + runName[run];
    row(name.c_str(), spread([run](const Round& r) { return lostOf(r.flood[run]); }), "%.0f", "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool rss60 = false;
  size_t rounds = 3;
  auto seconds = 3s;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--rss-60") rss60 = true;
    if (a == "--rounds" && i + 1 < argc) rounds = std::max<size_t>(1, std::stoul(argv[++i]));
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::chrono::seconds(std::clamp(std::stol(argv[++i]), 1L, 60L));
  }
  const bench::Cores cores = bench::SplitCores(4, 4);
  std::printf(
      "bare loop and gateway backend on CPUs %s, simulator on CPUs %s; loaded: busy threads on "
      "CPUs %s\n",
      bench::CPUList(cores.subject).c_str(), bench::CPUList(cores.driver).c_str(),
      bench::CPUList(cores.load).c_str());
  std::printf(
      "%zu rounds of %lld s runs: 100 gateways, closed loop (window 8, 4 threads) and 20000/s\n",
      rounds, static_cast<long long>(seconds.count()));
  std::fflush(stdout);

  // Threads inherit the set of the thread that starts them.
  bench::PinThisThread(cores.subject);
  log::SetThreshold(2);
  std::optional<BareLoop> bare(std::in_place);
  std::optional<Bridge> bridge(std::in_place);
  bench::PinThisThread(cores.driver);
  const long rssStart = bench::ReadProcStatus().rssKB;

  std::vector<Round> quiet, loaded;
  {
    StderrToFile logFile;
    // Registries filled, buffers grown, code paged in: no round pays for that.
    drive(bare->Addr(), 0, 1s, 4);
    drive(bridge->Addr(), 0, 1s, 4);
    for (size_t i = 0; i < rounds; i++)
      quiet.push_back(measureRound(i, bare->Addr(), bridge->Addr(), logFile, seconds));
    bench::Load load(cores.load, std::chrono::seconds(rounds * 7 * seconds.count() + 60));
    for (size_t i = 0; i < rounds; i++)
      loaded.push_back(measureRound(i, bare->Addr(), bridge->Addr(), logFile, seconds));
  }
  printRounds("quiet", quiet);
  printRounds("loaded", loaded);

  auto proc = bench::ReadProcStatus();
  std::printf("\nprocess RSS before the runs %.1f MB, after %.1f MB, peak %.1f MB\n",
              rssStart / 1024.0, proc.rssKB / 1024.0, proc.hwmKB / 1024.0);
  if (rss60) {
    log::SetThreshold(2);
    auto s10 = drive(bridge->Addr(), 20000, 10s, 2);
    const long rss10 = bench::ReadProcStatus().rssKB;
    auto s60 = drive(bridge->Addr(), 20000, 50s, 2);  // continues to 60 s in total
    const long rss60v = bench::ReadProcStatus().rssKB;
    std::printf(
        "RSS after 10 s at 20000/s: %.1f MB, after 60 s: %.1f MB, change %+.1f %%  (goal within 10 "
        "%%); "
        "unanswered %.0f and %.0f\n",
        rss10 / 1024.0, rss60v / 1024.0,
        100.0 * static_cast<double>(rss60v - rss10) / static_cast<double>(rss10), lostOf(s10),
        lostOf(s60));
  }
  bridge.reset();
  bare.reset();
  log::SetThreshold(4);
  return 0;
}
