// bench_gateway_flood: the gateway side under hostile traffic, beside a bare
// answering loop in the same run.
//
// Flood: one address (127.0.0.2) sends PUSH_DATA as fast as its sender
// threads can, or keep-alives (PULL_DATA) each with an identifier never seen
// before (the keep-alives a cut lets through to subscribe new gateways),
// while a probe gateway on another address (127.0.0.3) sends 20 frames a
// second. Reported: the probe's PUSH_ACK ratio and p99, in
// alternating rounds against the bare loop and the bridge, quiet and with
// busy threads on half of the cores, as min/median/max over the rounds, with
// what the kernel dropped for the target's sockets (its receive queue
// overflowing: blind drops, whoever sent) and, for the bridge, what its fair
// share refused.
//
// Spray: PUSH_DATA with 20,000 invented gateway identifiers from one address
// (127.0.0.4). Reported: identifiers admitted and the process's RSS growth.
//
//   bench_gateway_flood [rounds]   default 3; about 20 s a round
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/drained_backend.h"
#include "bench/proc_status.h"
#include "common/log.h"
#include "gateway/backend.h"
#include "gateway/datagram.h"
#include "tools/gwsim/simulator.h"

using namespace ferrowick;
using namespace std::chrono_literals;
using gateway::UDPAddr;

namespace {

constexpr auto roundTime = 4s;
constexpr size_t floodThreads = 2;

UDPAddr loopback(const char* ip, uint16_t port) {
  return *gateway::ResolveUDPAddr(std::string(ip) + ":" + std::to_string(port), false);
}

int boundSocket(const char* ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UDPAddr a = loopback(ip, 0);
  if (fd < 0 || ::bind(fd, a.Raw(), a.length) != 0) {
    std::perror("bench_gateway_flood: socket");
    std::exit(1);
  }
  return fd;
}

// Datagrams the kernel dropped for the sockets bound to `port` (every socket
// of a SO_REUSEPORT group), from /proc/net/udp: its last column; `each`
// gets the socket's counts.
uint64_t kernelDrops(uint16_t port, std::string* each = nullptr) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // the heading
  uint64_t total = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, field, last;
    in >> slot >> local;
    auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    while (in >> field) last = field;
    total += std::stoull(last);
    if (each) *each += " " + last;
  }
  return total;
}

std::vector<uint8_t> pushData(uint64_t eui) {
  gateway::PushDataPacket p;
  p.ProtocolVersion = 2;
  for (int b = 0; b < 8; b++) p.GatewayMAC.bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(eui >> (56 - 8 * b));
  gateway::RXPK& r = p.Payload.RXPK.emplace_back();
  r.Freq = 868.1;
  r.Stat = 1;
  r.Modu = "LORA";
  r.DatR.LoRa = "SF7BW125";
  r.CodR = "4/5";
  r.Data = "QAEBAQGAAQABqtJnDdVDFbzAtQ==";
  return *p.MarshalBinary();
}

// The baseline: one socket, one thread, a 4-byte answer per datagram.
class BareLoop {
 public:
  BareLoop() : fd_(boundSocket("127.0.0.1")) {
    int buf = 16 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    UDPAddr a;
    a.length = sizeof a.storage;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a.storage), &a.length);
    addr_ = a.String();
    thread_ = std::thread([this] { run(); });
  }
  ~BareLoop() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RD);
    thread_.join();
    ::close(fd_);
  }
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return gateway::ResolveUDPAddr(addr_, false)->Port(); }

 private:
  void run() {
    constexpr size_t n = 64;
    std::vector<uint8_t> in(n * 2048);
    std::array<std::array<uint8_t, 4>, n> acks;
    std::array<sockaddr_storage, n> from;
    std::array<mmsghdr, n> rmsg, smsg;
    std::array<iovec, n> riov, siov;
    while (!stop_) {
      for (size_t i = 0; i < n; i++) {
        riov[i] = {in.data() + i * 2048, 2048};
        rmsg[i] = {};
        rmsg[i].msg_hdr = {&from[i], sizeof from[i], &riov[i], 1, nullptr, 0, 0};
      }
      int got = recvmmsg(fd_, rmsg.data(), n, MSG_WAITFORONE, nullptr);
      if (got <= 0) continue;
      for (size_t i = 0; i < static_cast<size_t>(got); i++) {
        const uint8_t* d = in.data() + i * 2048;
        acks[i] = {d[0], d[1], d[2], static_cast<uint8_t>(d[3] == 2 ? 4 : 1)};
        siov[i] = {acks[i].data(), 4};
        smsg[i] = {};
        smsg[i].msg_hdr = {&from[i], rmsg[i].msg_hdr.msg_namelen, &siov[i], 1, nullptr, 0, 0};
      }
      sendmmsg(fd_, smsg.data(), static_cast<unsigned>(got), 0);
    }
  }
  int fd_;
  std::string addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The gateway backend with its queues drained, as the service's pumps do.
struct Bridge : bench::DrainedBackend {
  Bridge() : DrainedBackend("bench_gateway_flood") {}
};

enum class FloodKind { PushData, NewKeepalives };

// Sender threads on one address, each with a socket of its own, sending
// batches of one PUSH_DATA, or of keep-alives with new identifiers, without
// reading anything back.
class Flood {
 public:
  Flood(const std::string& target, FloodKind kind) {
    auto to = gateway::ResolveUDPAddr(target, false);
    for (size_t t = 0; t < floodThreads; t++)
      threads_.emplace_back([this, to = *to, t, kind] {
        int fd = boundSocket("127.0.0.2");
        constexpr size_t n = 64;
        const bool fresh = kind == FloodKind::NewKeepalives;
        // Keep-alives: one datagram per message, each given its identifier below.
        std::vector<std::vector<uint8_t>> d = fresh ? std::vector(n, gateway::PullDataPacket{2, 0, {}}.MarshalBinary())
                                                    : std::vector(1, pushData(0xF100D00000000000 + t));
        std::array<mmsghdr, n> msgs;
        std::array<iovec, n> iov;
        for (size_t i = 0; i < n; i++) {
          auto& b = d[fresh ? i : 0];
          iov[i] = {b.data(), b.size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.Raw());
          msgs[i].msg_hdr.msg_namelen = to.length;
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        uint64_t next = (0xF100D00000000000 + (uint64_t{t} << 40));
        while (!stop_) {
          if (fresh)
            for (auto& b : d) {
              uint64_t id = next++;
              for (size_t k = 0; k < 8; k++) b[4 + k] = static_cast<uint8_t>(id >> (56 - 8 * k));
            }
          int s = sendmmsg(fd, msgs.data(), n, 0);
          if (s > 0) sent_ += static_cast<uint64_t>(s);
        }
        ::close(fd);
      });
  }
  // Datagrams sent per second over `d`.
  double Stop(std::chrono::duration<double> d) {
    stop_ = true;
    for (auto& t : threads_) t.join();
    return static_cast<double>(sent_.load()) / d.count();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// Busy threads on half of the cores, for the loaded rows.
class Load {
 public:
  explicit Load(bool on) {
    size_t n = on ? std::max(1u, std::thread::hardware_concurrency() / 2) : 0;
    for (size_t i = 0; i < n; i++)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_) x = x + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Sample {
  double ackRatio, p99ms, floodRate;
  double kernelDrops = 0, shareDrops = 0;
};

Sample floodRound(const std::string& target, FloodKind kind) {
  auto start = std::chrono::steady_clock::now();
  Flood flood(target, kind);
  // The probe starts once the flood is in full swing and the shares have
  // settled; in the first 100-200 ms of a flood the kernel's buffer fills
  // before the first cuts take hold, and a probe started then may lose a
  // datagram or two to it.
  std::this_thread::sleep_for(1s);
  gwsim::Config c;
  c.bridge = target;
  c.source = "127.0.0.3";
  c.gateways = 1;
  c.rate = 20;
  c.statInterval = 0s;
  c.pullInterval = 10s;
  c.duration = roundTime;
  c.linger = 500ms;
  c.firstEUI = 0x0BE0000000000001;
  auto s = gwsim::Run(c);
  double floodRate = flood.Stop(std::chrono::steady_clock::now() - start);
  if (!s) {
    std::fprintf(stderr, "bench_gateway_flood: %s\n", std::string(s.error().Text()).c_str());
    std::exit(1);
  }
  double ratio = s->pushSent ? static_cast<double>(s->pushAcks) / static_cast<double>(s->pushSent) : 0;
  return {ratio, static_cast<double>(s->p99.count()) / 1e6, floodRate};
}

struct Stats {
  double min, median, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void spray() {
  auto before = bench::ReadProcStatus();
  Bridge bridge;
  int fd = boundSocket("127.0.0.4");
  auto to = gateway::ResolveUDPAddr(bridge.Addr(), false);
  constexpr uint64_t identifiers = 20000;
  for (uint64_t i = 0; i < identifiers; i++) {
    auto d = pushData(0x5A4A000000000000 + i);
    ::sendto(fd, d.data(), d.size(), 0, to->Raw(), to->length);
    if (i % 256 == 255) std::this_thread::sleep_for(2ms);  // keep the kernel's buffer from doing the refusing
  }
  std::this_thread::sleep_for(500ms);
  ::close(fd);
  auto after = bench::ReadProcStatus();
  const auto& c = bridge.Backend().Counters();
  std::printf("\nspray: %llu identifiers from one address: %lld admitted, %llu refused; RSS %+.1f MB (%.1f MB)\n",
              static_cast<unsigned long long>(identifiers), static_cast<long long>(c.knownGateways.Value()),
              static_cast<unsigned long long>(c.datagramsDropped[gateway::DropReason::NewGatewayLimit].Value()),
              static_cast<double>(after.rssKB - before.rssKB) / 1024, static_cast<double>(after.rssKB) / 1024);
  std::printf("  (targets: at most 2,000 admitted; the TTN side holds about 55 KB per admitted gateway)\n");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  log::SetThreshold(2);
  struct Row {
    std::vector<double> ratio, p99, flood, kernel, share;
  };
  constexpr FloodKind kinds[] = {FloodKind::PushData, FloodKind::NewKeepalives};
  const char* kindText[] = {"PUSH_DATA", "new keep-alives"};
  Row rows[2][2][2];  // [kind][loaded][bridge]
  for (int r = 0; r < rounds; r++)
    for (int loaded = 0; loaded < 2; loaded++) {
      Load load(loaded == 1);
      for (int k = 0; k < 2; k++)
        for (int bridge = 0; bridge < 2; bridge++) {
          Sample s;
          if (bridge) {
            Bridge b;
            uint16_t port = b.Backend().LocalAddr().Port();
            s = floodRound(b.Addr(), kinds[k]);
            std::string each;
            s.kernelDrops = static_cast<double>(kernelDrops(port, &each));
            s.shareDrops = static_cast<double>(
                b.Backend().Counters().datagramsDropped[gateway::DropReason::FairShare].Value());
            std::fprintf(stderr,
                         "round %d %s %s bridge: probe %.1f %%, p99 %.2f ms; kernel drops per socket%s; fair share %.0f\n",
                         r + 1, loaded ? "loaded" : "quiet", kindText[k], 100 * s.ackRatio, s.p99ms, each.c_str(),
                         s.shareDrops);
          } else {
            BareLoop b;
            s = floodRound(b.Addr(), kinds[k]);
            s.kernelDrops = static_cast<double>(kernelDrops(b.Port()));
          }
          Row& row = rows[k][loaded][bridge];
          row.ratio.push_back(100 * s.ackRatio);
          row.p99.push_back(s.p99ms);
          row.flood.push_back(s.floodRate);
          row.kernel.push_back(s.kernelDrops);
          row.share.push_back(s.shareDrops);
        }
    }
  std::printf("flood: probe gateway at 20 frames/s while 127.0.0.2 floods (%d rounds, min / median / max)\n", rounds);
  std::printf("%-16s %-8s %-10s %-26s %-26s %-12s %-26s %s\n", "flood", "machine", "target", "probe PUSH_ACK %",
              "probe p99 ms", "flood sent/s", "kernel drops", "fair share refused");
  for (int k = 0; k < 2; k++)
    for (int loaded = 0; loaded < 2; loaded++)
      for (int bridge = 0; bridge < 2; bridge++) {
        Row& row = rows[k][loaded][bridge];
        Stats a = stats(row.ratio), p = stats(row.p99), f = stats(row.flood), kd = stats(row.kernel),
              sh = stats(row.share);
        std::printf("%-16s %-8s %-10s %6.1f / %6.1f / %6.1f     %7.2f / %7.2f / %7.2f  %10.0f   %7.0f / %7.0f / %7.0f  %.0f\n",
                    kindText[k], loaded ? "loaded" : "quiet", bridge ? "bridge" : "bare loop", a.min, a.median, a.max,
                    p.min, p.median, p.max, f.median, kd.min, kd.median, kd.max, sh.median);
      }
  std::printf("  (target: the bridge keeps >= 99 %% of the probe's PUSH_ACKs; flood sent/s and fair share refused:\n"
              "  medians of the rounds; kernel drops: min / median / max per round)\n");
  spray();
  return 0;
}
