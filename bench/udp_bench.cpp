// bench_udp: acknowledged PUSH_DATA per second, acknowledgement latency and
// RSS of the gateway backend, measured with simulated gateways over
// loopback, next to a bare loop that only answers each datagram.
//
//   bench_udp            about 35 s: saturating runs and 20k/s runs
//   bench_udp --rss-60   adds a 60 s run at 20k/s and compares its RSS with
//                        the RSS after 10 s
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// The gateway backend with consumers that take every record at once, as the
// service's pumps do.
class Bridge {
 public:
  Bridge() {
    auto b = gateway::Backend::NewBackend("127.0.0.1:0", nullptr, nullptr);
    if (!b) {
      std::fprintf(stderr, "bench_udp: %s\n", std::string(b.error().Text()).c_str());
      std::exit(1);
    }
    backend_ = std::move(*b);
    for (size_t i = 0; i < backend_->FrameShards(); i++)
      consumers_.emplace_back([this, q = &backend_->Frames(i)] {
        std::vector<gw::RXPacketBytes> batch;
        for (; q->TakeBatch(batch, 64); batch.clear()) frames_ += batch.size();
      });
    consumers_.emplace_back([this] {
      std::vector<gw::GatewayStatsPacket> batch;
      while (backend_->Stats().TakeBatch(batch, 64)) batch.clear();
    });
  }
  ~Bridge() {
    (void)backend_->Close();
    for (size_t i = 0; i < backend_->FrameShards(); i++) backend_->Frames(i).Close();
    backend_->Stats().Close();
    for (auto& t : consumers_) t.join();
    backend_.reset();
  }
  std::string Addr() const { return backend_->LocalAddr().String(); }
  uint64_t Frames() const { return frames_.load(); }

 private:
  std::unique_ptr<gateway::Backend> backend_;
  std::vector<std::thread> consumers_;
  std::atomic<uint64_t> frames_{0};
};

// Log level 4 writes every line; the lines go to a file, as an operator's
// service manager would keep them.
class StderrToFile {
 public:
  StderrToFile() {
    std::snprintf(path_, sizeof path_, "/tmp/bench_udp_log_XXXXXX");
    int fd = mkstemp(path_);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    unlink(path_);
  }

 private:
  char path_[64];
  int saved_;
};

struct Row {
  std::string name;
  std::string offered;
  gwsim::Summary s;
  long rssKB, hwmKB;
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

double rateOf(const gwsim::Summary& s) { return s.seconds > 0 ? static_cast<double>(s.pushAcks) / s.seconds : 0; }

}  // namespace

int main(int argc, char** argv) {
  bool rss60 = argc > 1 && std::strcmp(argv[1], "--rss-60") == 0;
  const auto burst = 4s;
  const size_t floodThreads = 4;
  std::vector<Row> rows;
  auto add = [&](std::string name, std::string offered, const gwsim::Summary& s) {
    auto proc = bench::ReadProcStatus();
    rows.push_back({std::move(name), std::move(offered), s, proc.rssKB, proc.hwmKB});
  };

  gwsim::Summary bareMax, bare20k;
  {
    BareLoop bare;
    bareMax = drive(bare.Addr(), 0, burst, floodThreads);
    add("bare loop", "closed loop", bareMax);
    bare20k = drive(bare.Addr(), 20000, burst, 2);
    add("bare loop", "20000/s", bare20k);
  }
  gwsim::Summary l2Max, l2_20k, l4Max, l4_20k;
  long rss10 = 0, rss60v = 0;
  {
    log::SetThreshold(2);
    Bridge bridge;
    l2Max = drive(bridge.Addr(), 0, burst, floodThreads);
    add("bridge, log level 2", "closed loop", l2Max);
    l2_20k = drive(bridge.Addr(), 20000, 10s, 2);
    rss10 = bench::ReadProcStatus().rssKB;
    add("bridge, log level 2", "20000/s, 10 s", l2_20k);
    if (rss60) {
      auto s = drive(bridge.Addr(), 20000, 50s, 2);  // continues to 60 s in total
      rss60v = bench::ReadProcStatus().rssKB;
      add("bridge, log level 2", "20000/s, +50 s", s);
    }
  }
  {
    log::SetThreshold(4);
    StderrToFile redirect;
    Bridge bridge;
    l4Max = drive(bridge.Addr(), 0, burst, floodThreads);
    add("bridge, log level 4", "closed loop", l4Max);
    l4_20k = drive(bridge.Addr(), 20000, burst, 2);
    add("bridge, log level 4", "20000/s", l4_20k);
  }
  log::SetThreshold(4);

  std::printf("%-22s %-15s %12s %10s %10s %10s %10s %10s %10s\n", "run", "offered", "acked/s", "p50 us", "p99 us",
              "max us", "lost", "RSS MB", "peak MB");
  for (const auto& r : rows) {
    uint64_t lost = r.s.pushSent + r.s.pullSent - r.s.pushAcks - r.s.pullAcks;
    std::printf("%-22s %-15s %12.0f %10.1f %10.1f %10.1f %10llu %10.1f %10.1f\n", r.name.c_str(), r.offered.c_str(),
                rateOf(r.s), r.s.p50.count() / 1e3, r.s.p99.count() / 1e3, r.s.max.count() / 1e3,
                static_cast<unsigned long long>(lost), r.rssKB / 1024.0, r.hwmKB / 1024.0);
  }
  double bare = rateOf(bareMax);
  std::printf("\nratio bridge/bare, log level 2: %5.1f %%  (target >= 50 %%)\n", 100 * rateOf(l2Max) / bare);
  std::printf("ratio bridge/bare, log level 4: %5.1f %%  (target >= 25 %%)\n", 100 * rateOf(l4Max) / bare);
  std::printf("p99 at 20000/s, bridge/bare:    %5.2f x (log level 2), %5.2f x (log level 4)  (target <= 5 x)\n",
              static_cast<double>(l2_20k.p99.count()) / static_cast<double>(bare20k.p99.count()),
              static_cast<double>(l4_20k.p99.count()) / static_cast<double>(bare20k.p99.count()));
  if (rss60)
    std::printf("RSS after 10 s: %.1f MB, after 60 s: %.1f MB, change %+.1f %%  (target within 10 %%)\n",
                rss10 / 1024.0, rss60v / 1024.0, 100.0 * static_cast<double>(rss60v - rss10) / static_cast<double>(rss10));
  else
    std::printf("RSS after the 10 s run at 20000/s: %.1f MB (run with --rss-60 for the 60 s comparison)\n", rss10 / 1024.0);
  return 0;
}
