// bench_router_restart: the bridge's accounting across router restarts.
//
// ferrowick-localnet and ferrowick run as child processes on loopback;
// simulated gateways in this process send PUSH_DATA at a fixed total rate,
// each frame's payload carrying an identifier of its own, and count the
// PUSH_ACKs (acknowledged). The stand-in reports every uplink it reads, so
// the router's side is counted per identifier: delivered (at least once),
// repeated (arrivals beyond the first) and lost (acknowledged, never
// delivered). Every R seconds the stand-in is stopped with SIGTERM (it lets
// open calls end by themselves for its shutdown grace, then cancels them)
// and started again on the same addresses. Each restart prints those figures
// for the uplinks acknowledged since the previous one, beside the bridge's
// own counters from its /metrics and its RSS; the end prints the totals,
// when each lost or repeated uplink was acknowledged relative to the
// router's cancelling of its calls, and, with downlinks on (each uplink
// answered once, through the stand-in), whether the bridge's PULL_RESPs and
// the TX_ACKs it got still match.
//
//   bench_router_restart [--gateways N] [--rate U] [--restart-every S]
//                        [--minutes M] [--router-grace MS] [--downlinks 0|1] [--short]
// Defaults: 500 gateways, 1,000 uplinks/s in all, a restart every 300 s, 35
// minutes, a 2,000 ms grace, downlinks on. --short: 50 gateways, 200
// uplinks/s, a restart every 30 s (longer than the bridge's resend window,
// so that no repeat is repeated again), 100 s. Bounded: sending ends after the
// run's time or its identifiers, whichever first, and every wait after it
// has a fixed limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness.h"
#include "bench/proc_status.h"
#include "common/base64.h"
#include "tests/e2e/process.h"

using namespace std::chrono_literals;
using ferrowick::e2e::FreePort;
using ferrowick::e2e::Process;
namespace bench = ferrowick::bench;

namespace {

using Clock = std::chrono::steady_clock;

struct Plan {
  long gateways = 500;
  double rate = 1000;          // uplinks per second, all gateways together
  double restartEvery = 300;   // seconds
  double seconds = 35 * 60;    // of sending
  long graceMs = 2000;         // the stand-in's shutdown grace
  bool downlinks = true;       // the stand-in echoes every uplink
  long perSource = 100;        // gateways per loopback source address
  double settle = 60;          // at most this long after sending for the rest to arrive and be confirmed
};

// Milliseconds on the monotonic clock since the run began, plus one: 0
// stands for "never".
class Epoch {
 public:
  uint32_t Now() const {
    return static_cast<uint32_t>(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count()) +
           1;
  }
  Clock::time_point Start() const { return start_; }

 private:
  Clock::time_point start_ = Clock::now();
};

// What happened to each uplink identifier, written from the sending,
// receiving and router-reading threads at once.
class Ledger {
 public:
  explicit Ledger(size_t capacity)
      : capacity_(capacity),
        sentAt_(std::make_unique<std::atomic<uint32_t>[]>(capacity)),
        ackedAt_(std::make_unique<std::atomic<uint32_t>[]>(capacity)),
        firstAt_(std::make_unique<std::atomic<uint32_t>[]>(capacity)),
        lastAt_(std::make_unique<std::atomic<uint32_t>[]>(capacity)),
        arrivals_(std::make_unique<std::atomic<uint16_t>[]>(capacity)),
        downlinks_(std::make_unique<std::atomic<uint16_t>[]>(capacity)) {}

  size_t Capacity() const { return capacity_; }
  void Sent(uint64_t id, uint32_t at) { sentAt_[id].store(at, std::memory_order_relaxed); }
  // True for the identifier's first PUSH_ACK.
  bool Acked(uint64_t id, uint32_t at) {
    uint32_t never = 0;
    return ackedAt_[id].compare_exchange_strong(never, at, std::memory_order_relaxed);
  }
  // True for the identifier's first arrival.
  bool Arrived(uint64_t id, uint32_t at) {
    arrivalsAll_.fetch_add(1, std::memory_order_relaxed);
    lastAt_[id].store(at, std::memory_order_relaxed);
    if (arrivals_[id].fetch_add(1, std::memory_order_relaxed) != 0) return false;
    firstAt_[id].store(at, std::memory_order_relaxed);
    delivered_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void Downlink(uint64_t id) { downlinks_[id].fetch_add(1, std::memory_order_relaxed); }

  uint32_t SentAt(uint64_t id) const { return sentAt_[id].load(std::memory_order_relaxed); }
  uint32_t AckedAt(uint64_t id) const { return ackedAt_[id].load(std::memory_order_relaxed); }
  uint32_t FirstAt(uint64_t id) const { return firstAt_[id].load(std::memory_order_relaxed); }
  uint32_t LastAt(uint64_t id) const { return lastAt_[id].load(std::memory_order_relaxed); }
  uint16_t Arrivals(uint64_t id) const { return arrivals_[id].load(std::memory_order_relaxed); }
  uint16_t Downlinks(uint64_t id) const { return downlinks_[id].load(std::memory_order_relaxed); }
  uint64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }
  uint64_t ArrivalsAll() const { return arrivalsAll_.load(std::memory_order_relaxed); }

 private:
  const size_t capacity_;
  std::unique_ptr<std::atomic<uint32_t>[]> sentAt_, ackedAt_, firstAt_, lastAt_;
  std::unique_ptr<std::atomic<uint16_t>[]> arrivals_, downlinks_;
  std::atomic<uint64_t> delivered_{0}, arrivalsAll_{0};
};

// Frame `id` comes from gateway id % N as its frame number id / N.
uint64_t euiOf(uint64_t gateway) { return 0xAA555B0000000001ULL + gateway; }
uint32_t tmstOf(uint64_t id, uint64_t gateways) {
  return static_cast<uint32_t>(id / gateways * 500'000 + id % gateways);
}

// A frame's payload: a data-up header byte, the run's nonce, the identifier
// and filler to a typical frame's length.
constexpr size_t kPayloadSize = 23;
constexpr uint8_t kMHDR = 0x40;

std::vector<uint8_t> payloadOf(uint64_t id, uint16_t nonce) {
  std::vector<uint8_t> p(kPayloadSize);
  p[0] = kMHDR;
  p[1] = static_cast<uint8_t>(nonce >> 8);
  p[2] = static_cast<uint8_t>(nonce);
  for (int i = 0; i < 4; i++) p[3 + i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  for (size_t i = 7; i < kPayloadSize; i++) p[i] = static_cast<uint8_t>(id * 7 + i);
  return p;
}

// The identifier in a base64 payload of this run, if it is one.
std::optional<uint64_t> idOf(std::string_view base64, uint16_t nonce) {
  // A JSON writer may escape the alphabet's slash.
  std::string text(base64);
  std::erase(text, '\\');
  auto bytes = ferrowick::Base64Decode(text);
  if (!bytes || bytes->size() != kPayloadSize || (*bytes)[0] != kMHDR ||
      (*bytes)[1] != static_cast<uint8_t>(nonce >> 8) || (*bytes)[2] != static_cast<uint8_t>(nonce))
    return std::nullopt;
  uint64_t id = 0;
  for (int i = 0; i < 4; i++) id = id << 8 | (*bytes)[3 + i];
  return id;
}

// The text of `"key":"..."` after `from` in a JSON line.
std::string_view stringAfter(std::string_view line, std::string_view key, size_t from = 0) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  auto at = line.find(needle, from);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  auto end = line.find('"', at);
  return end == std::string_view::npos ? std::string_view() : line.substr(at, end - at);
}

// The simulated gateways: one socket each on a loopback source address per
// group of perSource (the bridge admits only so many new identifiers per
// address), one thread that sends at the plan's rate, one that reads the
// answers. Frame `id` goes from gateway id % N as that gateway's frame
// number k = id / N, with token k mod 2^16: a PUSH_ACK's token names its
// frame, as long as a gateway's acks come back within 2^16 of its frames.
class Fleet {
 public:
  struct Counts {
    std::atomic<uint64_t> pushSent{0}, sendErrors{0}, pushAcked{0}, duplicateAcks{0}, strayAcks{0};
    std::atomic<uint64_t> pullSent{0}, pullAcked{0}, pullResps{0}, txAcksSent{0}, unknownDownlinks{0};
  };

  Fleet(const Plan& plan, int bridgePort, Ledger& ledger, const Epoch& epoch, uint16_t nonce)
      : plan_(plan), ledger_(ledger), epoch_(epoch), nonce_(nonce),
        gateways_(static_cast<size_t>(plan.gateways)) {
    sockaddr_in bridge{};
    bridge.sin_family = AF_INET;
    bridge.sin_port = htons(static_cast<uint16_t>(bridgePort));
    inet_pton(AF_INET, "127.0.0.1", &bridge.sin_addr);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t g = 0; g < gateways_.size(); g++) {
      Gateway& gw = gateways_[g];
      gw.eui = euiOf(g);
      gw.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const long n = static_cast<long>(g) / plan.perSource + 1;
      const std::string source = "127.2." + std::to_string(n / 256) + "." + std::to_string(n % 256);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (gw.fd < 0 || ::bind(gw.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(gw.fd, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge) != 0) {
        std::fprintf(stderr, "bench_router_restart: gateway socket on %s: %s\n", source.c_str(),
                     std::strerror(errno));
        std::exit(1);
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(g);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, gw.fd, &ev);
    }
  }
  ~Fleet() {
    Stop();
    for (auto& g : gateways_) ::close(g.fd);
    ::close(epoll_);
  }

  void Start() {
    sender_ = std::thread([this] { send(); });
    receiver_ = std::thread([this] { receive(); });
  }
  void StopSending() {
    stopSending_ = true;
    if (sender_.joinable()) sender_.join();
  }
  void Stop() {
    StopSending();
    stopReceiving_ = true;
    if (receiver_.joinable()) receiver_.join();
  }
  // Identifiers handed out so far: those below were sent.
  uint64_t Issued() const { return issued_.load(); }
  const Counts& Count() const { return counts_; }

 private:
  struct Gateway {
    int fd = -1;
    uint64_t eui = 0;
    std::atomic<uint64_t> lastK{0};  // the last frame number sent
    Clock::time_point nextPull{};
  };

  std::string header(uint16_t token, uint8_t type, uint64_t eui) const {
    std::string d{char(2), char(token & 0xff), char(token >> 8), char(type)};
    for (int i = 7; i >= 0; i--) d += char((eui >> (8 * i)) & 0xff);
    return d;
  }

  void sendFrame(uint64_t id) {
    const size_t g = id % gateways_.size();
    const uint64_t k = id / gateways_.size();
    Gateway& gw = gateways_[g];
    char body[320];
    const std::string data = ferrowick::Base64Encode(payloadOf(id, nonce_));
    std::snprintf(body, sizeof body,
                  "{\"rxpk\":[{\"tmst\":%u,\"chan\":0,\"rfch\":0,\"freq\":868.100000,\"stat\":1,"
                  "\"modu\":\"LORA\",\"datr\":\"SF7BW125\",\"codr\":\"4/5\",\"lsnr\":9.5,"
                  "\"rssi\":-57,\"size\":%zu,\"data\":\"%s\"}]}",
                  tmstOf(id, gateways_.size()), kPayloadSize, data.c_str());
    std::string d = header(static_cast<uint16_t>(k), 0, gw.eui) + body;
    ledger_.Sent(id, epoch_.Now());
    gw.lastK.store(k, std::memory_order_release);
    if (::send(gw.fd, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size())) counts_.pushSent++;
    else counts_.sendErrors++;
  }

  void sendPull(Gateway& gw) {
    std::string d = header(pullToken_++, 2, gw.eui);
    if (::send(gw.fd, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size())) counts_.pullSent++;
  }

  void send() {
    const auto start = Clock::now();
    // Keep-alives as a forwarder sends them, every 10 s, the gateways'
    // phases spread over the interval; the first ones at once.
    for (size_t g = 0; g < gateways_.size(); g++) {
      gateways_[g].nextPull =
          start + std::chrono::duration_cast<Clock::duration>(10s * static_cast<double>(g) /
                                                             static_cast<double>(gateways_.size()));
      sendPull(gateways_[g]);
    }
    const auto seconds = std::chrono::duration<double>(plan_.seconds);
    while (!stopSending_) {
      const auto now = Clock::now();
      if (now - start >= seconds) break;
      const double elapsed = std::chrono::duration<double>(now - start).count();
      const uint64_t due =
          std::min<uint64_t>(ledger_.Capacity(), static_cast<uint64_t>(elapsed * plan_.rate) + 1);
      uint64_t id = issued_.load();
      if (id >= ledger_.Capacity()) break;
      for (; id < due; id++) {
        sendFrame(id);
        issued_.store(id + 1);
      }
      for (auto& gw : gateways_) {
        if (now >= gw.nextPull) {
          sendPull(gw);
          gw.nextPull += 10s;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  void receive() {
    epoll_event evs[64];
    char buf[65536];
    while (!stopReceiving_) {
      const int n = epoll_wait(epoll_, evs, 64, 100);
      for (int i = 0; i < n; i++) {
        const size_t g = evs[i].data.u32;
        for (int reads = 0; reads < 256; reads++) {
          const ssize_t got = ::recv(gateways_[g].fd, buf, sizeof buf, 0);
          if (got < 4) break;
          handle(g, std::string_view(buf, static_cast<size_t>(got)));
        }
      }
    }
  }

  void handle(size_t g, std::string_view d) {
    Gateway& gw = gateways_[g];
    const uint16_t token = static_cast<uint16_t>(static_cast<uint8_t>(d[1]) | static_cast<uint8_t>(d[2]) << 8);
    switch (d[3]) {
      case 1: {  // PUSH_ACK
        const uint64_t last = gw.lastK.load(std::memory_order_acquire);
        const uint64_t back = static_cast<uint16_t>(static_cast<uint16_t>(last) - token);
        if (back > last) {
          counts_.strayAcks++;
          return;
        }
        const uint64_t id = (last - back) * gateways_.size() + g;
        if (id >= ledger_.Capacity() || ledger_.SentAt(id) == 0) counts_.strayAcks++;
        else if (ledger_.Acked(id, epoch_.Now())) counts_.pushAcked++;
        else counts_.duplicateAcks++;
        return;
      }
      case 4:  // PULL_ACK
        counts_.pullAcked++;
        return;
      case 3: {  // PULL_RESP: a TX_ACK without JSON says it went out
        counts_.pullResps++;
        std::string ack = header(token, 5, gw.eui);
        if (::send(gw.fd, ack.data(), ack.size(), 0) == static_cast<ssize_t>(ack.size())) counts_.txAcksSent++;
        auto id = idOf(stringAfter(d.substr(4), "data"), nonce_);
        if (id && *id < ledger_.Capacity()) ledger_.Downlink(*id);
        else counts_.unknownDownlinks++;
        return;
      }
      default:
        return;
    }
  }

  const Plan& plan_;
  Ledger& ledger_;
  const Epoch& epoch_;
  const uint16_t nonce_;
  std::vector<Gateway> gateways_;
  int epoll_ = -1;
  uint16_t pullToken_ = 0;  // the sender's only
  std::atomic<uint64_t> issued_{0};
  std::atomic<bool> stopSending_{false}, stopReceiving_{false};
  Counts counts_;
  std::thread sender_, receiver_;
};

// ferrowick-localnet, restartable on the addresses it first bound. It
// reports every uplink it reads as one line; the line's payload names the
// uplink. With downlinks, each uplink's first arrival is answered with a
// downlink of the same payload through the stand-in's input, as a network
// server answers a frame once and drops its repeats (the stand-in's own
// echo answers every arrival, and forgets what it answered when it
// restarts).
class Router {
 public:
  Router(const Plan& plan, Ledger& ledger, const Epoch& epoch, uint16_t nonce)
      : plan_(plan), ledger_(ledger), epoch_(epoch), nonce_(nonce) {
    if (plan_.downlinks) writer_ = std::thread([this] { writeDownlinks(); });
  }
  ~Router() {
    Stop();
    {
      std::lock_guard l(liveMu_);
      stopWriting_ = true;
    }
    liveCv_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  // Starts the stand-in: on ports of its choosing the first time, on the
  // same ones afterwards (retried while the old ones are not yet free).
  // False when it did not come up.
  bool Start() {
    for (int attempt = 0; attempt < 50; attempt++) {
      {
        std::lock_guard l(mu_);
        ready_.clear();
      }
      std::vector<std::string> argv{LOCALNET_BINARY,
                                    "--router",
                                    router_.empty() ? "127.0.0.1:0" : router_,
                                    "--discovery",
                                    discovery_.empty() ? "127.0.0.1:0" : discovery_,
                                    "--account",
                                    account_.empty() ? "127.0.0.1:0" : account_,
                                    "--shutdown-grace",
                                    std::to_string(plan_.graceMs)};
      proc_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{},
                                        [this](const std::string& line) { onLine(line); });
      {
        std::lock_guard l(writeMu_);
        live_ = proc_.get();
      }
      std::unique_lock l(mu_);
      cv_.wait_for(l, 5s, [&] { return !ready_.empty(); });
      if (!ready_.empty()) {
        if (router_.empty()) {
          router_ = std::string(stringAfter(ready_, "router"));
          discovery_ = std::string(stringAfter(ready_, "discovery"));
          account_ = std::string(stringAfter(ready_, "account"));
        }
        return true;
      }
      l.unlock();
      proc_->Wait(1s);
      forget();
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // SIGTERM, and the stand-in's exit waited for (its grace and a margin;
  // then it is killed); every line it wrote has been counted when this
  // returns.
  void Stop() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    if (proc_->Wait(std::chrono::milliseconds(plan_.graceMs) + 15s) < 0) {
      std::fprintf(stderr, "bench_router_restart: the stand-in did not end; killed\n");
      proc_->Signal(SIGKILL);
      proc_->Wait(5s);
    }
    forget();
  }

  const std::string& Discovery() const { return discovery_; }
  uint64_t Subscribes() const { return subscribes_.load(); }
  uint64_t Strays() const { return strays_.load(); }
  // Downlinks handed to the stand-in, those it had no Subscribe stream for,
  // and those not handed to it: asked for as it was ending, or beyond the
  // writer's queue.
  uint64_t DownlinksAsked() const { return downlinksAsked_.load(); }
  uint64_t DownlinksUnsubscribed() const { return downlinksUnsubscribed_; }
  uint64_t DownlinksTooLate() const { return downlinksTooLate_.load(); }

 private:
  // After the stand-in's exit: no more input for it, its errors counted,
  // its lines all read. A write to it under way fails at once now that its
  // pipe has no reader.
  void forget() {
    {
      std::lock_guard l(writeMu_);
      live_ = nullptr;
    }
    for (const auto& e : proc_->StderrLines()) {
      if (e.find("no open Subscribe stream") != std::string::npos) downlinksUnsubscribed_++;
    }
    proc_.reset();
  }

  void answer(uint64_t id) {
    const uint64_t n = static_cast<uint64_t>(plan_.gateways);
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"id\":\"eui-%016llx\",\"message\":{\"payload\":\"%s\",\"protocol_configuration\":"
                  "{\"lorawan\":{\"modulation\":\"LORA\",\"data_rate\":\"SF7BW125\",\"coding_rate\":\"4/5\"}},"
                  "\"gateway_configuration\":{\"timestamp\":%u,\"frequency\":868100000,\"rf_chain\":0,"
                  "\"power\":14}}}\n",
                  static_cast<unsigned long long>(euiOf(id % n)),
                  ferrowick::Base64Encode(payloadOf(id, nonce_)).c_str(),
                  tmstOf(id, n) + 1'000'000u);
    {
      std::lock_guard l(liveMu_);
      if (pending_.size() >= kPendingDownlinks) {
        downlinksTooLate_++;
        return;
      }
      pending_.emplace_back(line);
    }
    liveCv_.notify_one();
  }

  // The stand-in's input is written here, never by the thread that reads
  // its output: that thread must go on reading while a write waits for the
  // stand-in to take its input.
  void writeDownlinks() {
    std::unique_lock l(liveMu_);
    for (;;) {
      liveCv_.wait(l, [&] { return stopWriting_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::string line = std::move(pending_.front());
      pending_.pop_front();
      l.unlock();
      {
        std::lock_guard w(writeMu_);
        if (live_ == nullptr) {
          downlinksTooLate_++;
        } else {
          live_->WriteStdin(line);
          downlinksAsked_++;
        }
      }
      l.lock();
    }
  }

  void onLine(const std::string& line) {
    std::string_view l(line);
    if (l.starts_with("{\"event\":\"uplink\",")) {
      auto id = idOf(stringAfter(l, "payload", l.find("\"message\":")), nonce_);
      if (!id || *id >= ledger_.Capacity()) strays_++;
      else if (ledger_.Arrived(*id, epoch_.Now()) && plan_.downlinks) answer(*id);
    } else if (l.starts_with("{\"event\":\"subscribe\"")) {
      subscribes_++;
    } else if (l.starts_with("{\"event\":\"ready\"")) {
      std::lock_guard g(mu_);
      ready_ = line;
      cv_.notify_all();
    }
  }

  const Plan& plan_;
  Ledger& ledger_;
  const Epoch& epoch_;
  const uint16_t nonce_;
  std::unique_ptr<Process> proc_;
  std::string router_, discovery_, account_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string ready_;  // guarded by mu_
  // Downlinks waiting for the writer, at most kPendingDownlinks.
  static constexpr size_t kPendingDownlinks = 100'000;
  std::mutex liveMu_;
  std::condition_variable liveCv_;
  std::deque<std::string> pending_;  // guarded by liveMu_
  bool stopWriting_ = false;         // guarded by liveMu_
  // The running stand-in, for the writer; cleared once it has ended, before
  // it is destroyed.
  std::mutex writeMu_;
  Process* live_ = nullptr;  // guarded by writeMu_
  std::thread writer_;
  std::atomic<uint64_t> subscribes_{0}, strays_{0}, downlinksAsked_{0}, downlinksTooLate_{0};
  uint64_t downlinksUnsubscribed_ = 0;  // the controlling thread's only
};

// GET of `path` from 127.0.0.1:port; the body, empty on failure. Bounded
// by a few seconds.
std::string httpGet(const std::string& hostPort, const std::string& path) {
  const int port = std::stoi(hostPort.substr(hostPort.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string reply;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      const auto until = Clock::now() + 5s;
      while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
    }
  }
  if (fd >= 0) ::close(fd);
  if (!reply.starts_with("HTTP/1.") || reply.find(" 200 ") == std::string::npos) return {};
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// The sum of every sample of metric `name` (all label sets) in a text
// exposition; -1 when it has none.
double metric(const std::string& text, const std::string& name) {
  double sum = -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    const char next = line[name.size()];
    if (next != ' ' && next != '{') continue;
    const auto space = line.rfind(' ');
    sum = std::max(sum, 0.0) + std::strtod(std::string(line.substr(space + 1)).c_str(), nullptr);
  }
  return sum;
}

// The bridge's own view at one moment.
struct Snapshot {
  double at = 0;  // seconds into the run
  double written = 0, repeated = 0, unconfirmed = 0, forwarded = 0, dropped = 0, received = 0;
  double reconnects = 0, downReceived = 0, downSent = 0, txAcks = 0, downRefused = 0;
  bench::ProcStatus proc;
};

Snapshot snapshot(const std::string& metricsAddr, pid_t pid, const Epoch& epoch) {
  Snapshot s;
  s.at = std::chrono::duration<double>(Clock::now() - epoch.Start()).count();
  const std::string m = httpGet(metricsAddr, "/metrics");
  s.written = metric(m, "ferrowick_uplinks_written_total");
  s.repeated = metric(m, "ferrowick_uplinks_repeated_total");
  s.unconfirmed = metric(m, "ferrowick_uplinks_unconfirmed_total");
  s.forwarded = metric(m, "ferrowick_uplinks_forwarded_total");
  s.dropped = metric(m, "ferrowick_uplinks_dropped_total");
  s.received = metric(m, "ferrowick_uplinks_received_total");
  s.reconnects = metric(m, "ferrowick_router_reconnects_total");
  s.downReceived = metric(m, "ferrowick_downlinks_received_total");
  s.downSent = metric(m, "ferrowick_downlinks_sent_total");
  s.txAcks = metric(m, "ferrowick_tx_acks_total");
  s.downRefused = std::max(0.0, metric(m, "ferrowick_downlinks_refused_total")) +
                  std::max(0.0, metric(m, "ferrowick_udp_downlinks_refused_total"));
  s.proc = bench::ReadProcStatus(std::to_string(pid));
  return s;
}

// One router restart as the run saw it, in ms of the Epoch.
struct Restart {
  uint32_t term = 0;    // SIGTERM sent
  uint32_t cancel = 0;  // term + grace: the stand-in cancels what is still open
  uint32_t exited = 0;  // the stand-in's exit seen
  uint32_t ready = 0;   // the new one ready
  Snapshot before;      // the bridge's view just before the SIGTERM
};

// The figures for the uplinks sent in one period.
struct Tally {
  uint64_t sent = 0, acked = 0, delivered = 0, repeated = 0, lost = 0;
  uint64_t unackedDelivered = 0, unackedMissing = 0, deliveredTwiceOrMore = 0;
  uint64_t downlinks = 0;
  Tally& operator+=(const Tally& o) {
    sent += o.sent;
    acked += o.acked;
    delivered += o.delivered;
    repeated += o.repeated;
    lost += o.lost;
    unackedDelivered += o.unackedDelivered;
    unackedMissing += o.unackedMissing;
    deliveredTwiceOrMore += o.deliveredTwiceOrMore;
    downlinks += o.downlinks;
    return *this;
  }
};

std::string spreadMs(std::vector<double> v) {
  if (v.empty()) return "-";
  return bench::Text(bench::SpreadOf(std::move(v)), "%.0f");
}

int run(const Plan& plan) {
  const size_t capacity = static_cast<size_t>(plan.rate * plan.seconds) + static_cast<size_t>(plan.gateways) + 16;
  if (capacity >= (1ULL << 32)) {
    std::fprintf(stderr, "bench_router_restart: too many uplinks for 32-bit identifiers\n");
    return 2;
  }
  Ledger ledger(capacity);
  Epoch epoch;
  const uint16_t nonce = static_cast<uint16_t>(getpid() ^ (Clock::now().time_since_epoch().count() >> 10));

  Router router(plan, ledger, epoch, nonce);
  if (!router.Start()) {
    std::fprintf(stderr, "bench_router_restart: ferrowick-localnet did not start\n");
    return 1;
  }
  // The bridge on a free UDP port, retried should another process take it
  // first.
  std::unique_ptr<Process> bridge;
  std::string metricsAddr;
  int udpPort = 0;
  for (int attempt = 0; attempt < 5 && metricsAddr.empty(); attempt++) {
    udpPort = FreePort(true);
    bridge = std::make_unique<Process>(std::vector<std::string>{
        FERROWICK_BINARY, "--udp-bind", "127.0.0.1:" + std::to_string(udpPort), "--metrics-bind",
        "127.0.0.1:0", "--ttn-discovery-server", router.Discovery(), "--ttn-router", "dev",
        "--ttn-account-server", "", "--log-level", "4", "--max-gateways",
        std::to_string(plan.gateways + 100)});
    auto m = bridge->WaitStderr(
        [](const std::string& l) { return l.find("msg=\"metrics endpoint listening\"") != std::string::npos; }, 10s);
    if (m) {
      const auto at = m->find(" addr=");
      metricsAddr = m->substr(at + 6, m->find(' ', at + 6) - at - 6);
    }
    if (!bridge->WaitStderr(
            [](const std::string& l) { return l.find("starting gateway udp listener") != std::string::npos; }, 10s)) {
      metricsAddr.clear();
    }
    if (metricsAddr.empty()) {
      for (const auto& l : bridge->StderrLines()) std::fprintf(stderr, "bridge: %s\n", l.c_str());
      bridge.reset();
    }
  }
  if (!bridge) {
    std::fprintf(stderr, "bench_router_restart: ferrowick did not start\n");
    return 1;
  }
  for (int i = 0; i < 200 && httpGet(metricsAddr, "/readyz").empty(); i++) std::this_thread::sleep_for(25ms);
  const pid_t bridgePid = bridge->Pid();

  std::printf(
      "%ld gateways on %ld loopback source addresses, %.0f uplinks/s in all, router restarted every %.0f s "
      "(SIGTERM, %ld ms grace), %.0f s of sending, downlinks %s; load average %s\n",
      plan.gateways, (plan.gateways + plan.perSource - 1) / plan.perSource, plan.rate, plan.restartEvery,
      plan.graceMs, plan.seconds, plan.downlinks ? "answering each uplink once" : "off",
      bench::LoadAverage().c_str());
  std::fflush(stdout);

  Fleet fleet(plan, udpPort, ledger, epoch, nonce);
  const Snapshot first = snapshot(metricsAddr, bridgePid, epoch);
  fleet.Start();
  const auto sendStart = Clock::now();
  std::vector<Restart> restarts;
  auto nextRestart = sendStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.restartEvery));
  const auto sendEnd = sendStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds));
  auto nextProgress = sendStart + 60s;
  while (Clock::now() < sendEnd) {
    const auto now = Clock::now();
    if (now >= nextProgress) {
      const Snapshot s = snapshot(metricsAddr, bridgePid, epoch);
      std::printf("%.0f s: %lu sent, %lu acknowledged, %lu delivered; the bridge wrote %.0f\n",
                  std::chrono::duration<double>(now - epoch.Start()).count(), fleet.Count().pushSent.load(),
                  fleet.Count().pushAcked.load(), ledger.Delivered(), s.written - first.written);
      std::fflush(stdout);
      nextProgress += 60s;
    }
    // No restart in the last seconds: what it holds could not be told from
    // what the end holds.
    if (now >= nextRestart && sendEnd - now > 5s) {
      Restart r;
      r.before = snapshot(metricsAddr, bridgePid, epoch);
      r.term = epoch.Now();
      r.cancel = r.term + static_cast<uint32_t>(plan.graceMs);
      router.Stop();
      r.exited = epoch.Now();
      if (!router.Start()) {
        std::fprintf(stderr, "bench_router_restart: ferrowick-localnet did not come back\n");
        return 1;
      }
      r.ready = epoch.Now();
      restarts.push_back(r);
      std::printf("restart %zu at %.1f s: the stand-in took %.2f s to end, was back %.2f s after its SIGTERM; "
                  "bridge RSS %.1f MB, %ld threads\n",
                  restarts.size(), r.term / 1000.0, (r.exited - r.term) / 1000.0, (r.ready - r.term) / 1000.0,
                  r.before.proc.rssKB / 1024.0, r.before.proc.threads);
      std::fflush(stdout);
      nextRestart += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.restartEvery));
    }
    if (bridge->Wait(0ms) >= 0) {
      std::fprintf(stderr, "bench_router_restart: ferrowick ended during the run\n");
      for (const auto& l : bridge->StderrLines()) std::fprintf(stderr, "bridge: %s\n", l.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(200ms, std::max<Clock::duration>(1ms, sendEnd - Clock::now())));
  }
  fleet.StopSending();
  const uint32_t sendingEnded = epoch.Now();
  // What the bridge still holds goes out now, and what it wrote since the
  // last restart is confirmed once the connection has lived past the resend
  // window: done when nothing has arrived for a few seconds and the bridge
  // counts every acknowledged uplink as forwarded, or at the settle limit.
  {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.settle));
    uint64_t seen = ledger.ArrivalsAll();
    auto quietSince = Clock::now();
    for (;;) {
      std::this_thread::sleep_for(500ms);
      if (ledger.ArrivalsAll() != seen) {
        seen = ledger.ArrivalsAll();
        quietSince = Clock::now();
      }
      if (Clock::now() >= until) break;
      if (Clock::now() - quietSince < 5s) continue;
      const Snapshot s = snapshot(metricsAddr, bridgePid, epoch);
      if (s.forwarded - std::max(0.0, first.forwarded) >= static_cast<double>(fleet.Count().pushAcked.load())) break;
    }
  }
  const Snapshot last = snapshot(metricsAddr, bridgePid, epoch);
  fleet.Stop();
  bridge->Signal(SIGTERM);
  const int bridgeExit = bridge->Wait(30s);
  std::vector<std::string> notable;
  for (const auto& l : bridge->StderrLines()) {
    if (l.find("level=warn") != std::string::npos || l.find("level=error") != std::string::npos ||
        l.find("repeat") != std::string::npos || l.find("lost") != std::string::npos)
      notable.push_back(l);
  }
  bridge.reset();
  router.Stop();

  // Periods: the uplinks sent between one router cancel and the next.
  const size_t periods = restarts.size() + 1;
  auto periodOf = [&](uint32_t at) {
    size_t p = 0;
    while (p < restarts.size() && at > restarts[p].cancel) p++;
    return p;
  };
  std::vector<Tally> tally(periods);
  // Lost uplinks: when they were acknowledged, in ms from the cancel of the
  // restart that ends their period (negative: before it). Repeated ones: the
  // same from the cancel of the restart after which their last copy came.
  std::vector<std::vector<double>> lostOffsets(periods), repeatOffsets(periods);
  std::vector<uint64_t> repeatsAfter(periods);
  // From acknowledgement to first arrival, ms: for every delivered uplink,
  // and for those acknowledged between a restart's SIGTERM and the new
  // router's readiness.
  std::vector<double> delays;
  delays.reserve(fleet.Issued());
  std::vector<std::vector<double>> restartDelays(periods);
  std::vector<uint64_t> lostExamples;
  const uint64_t issued = fleet.Issued();
  for (uint64_t id = 0; id < issued; id++) {
    const uint32_t sent = ledger.SentAt(id), acked = ledger.AckedAt(id);
    const uint16_t arrivals = ledger.Arrivals(id);
    const size_t p = periodOf(acked ? acked : sent);
    Tally& t = tally[p];
    t.sent++;
    t.downlinks += ledger.Downlinks(id);
    if (arrivals > 0) t.delivered++;
    if (arrivals > 1) {
      t.repeated += arrivals - 1u;
      t.deliveredTwiceOrMore++;
    }
    if (acked == 0) {
      if (arrivals > 0) t.unackedDelivered++;
      else t.unackedMissing++;
      continue;
    }
    t.acked++;
    if (arrivals > 0) {
      const double delay = static_cast<double>(ledger.FirstAt(id)) - acked;
      delays.push_back(delay);
      for (size_t r = 0; r < restarts.size(); r++) {
        if (acked >= restarts[r].term && acked <= restarts[r].ready) restartDelays[r].push_back(delay);
      }
    }
    const double offset = p < restarts.size() ? static_cast<double>(acked) - restarts[p].cancel : 0;
    if (arrivals == 0) {
      t.lost++;
      if (p < restarts.size()) lostOffsets[p].push_back(offset);
      if (lostExamples.size() < 12) lostExamples.push_back(id);
    }
    if (arrivals > 1) {
      const size_t after = periodOf(ledger.LastAt(id));
      if (after > 0) {
        repeatOffsets[after - 1].push_back(static_cast<double>(acked) - restarts[after - 1].cancel);
        repeatsAfter[after - 1] += arrivals - 1u;
      }
    }
  }

  std::printf("\nper period (the uplinks acknowledged between one router cancel and the next)\n");
  std::printf("%-24s %8s %9s %8s %6s %8s | %-46s | %9s\n", "", "acked", "delivered", "repeated", "lost",
              "unacked", "bridge: written / repeated / unconfirmed / forwarded", "RSS MB");
  Tally total;
  for (size_t p = 0; p < periods; p++) {
    const Snapshot& from = p == 0 ? first : restarts[p - 1].before;
    const Snapshot& to = p < restarts.size() ? restarts[p].before : last;
    char name[32];
    if (p < restarts.size()) std::snprintf(name, sizeof name, "restart %zu (%.0f s)", p + 1, restarts[p].term / 1000.0);
    else std::snprintf(name, sizeof name, "to the end");
    char bridgeText[96];
    std::snprintf(bridgeText, sizeof bridgeText, "%.0f / %.0f / %.0f / %.0f", to.written - from.written,
                  to.repeated - from.repeated, to.unconfirmed - from.unconfirmed, to.forwarded - from.forwarded);
    const Tally& t = tally[p];
    std::printf("%-24s %8lu %9lu %8lu %6lu %8lu | %-46s | %9.1f\n", name, t.acked, t.delivered, t.repeated, t.lost,
                t.unackedDelivered + t.unackedMissing, bridgeText, to.proc.rssKB / 1024.0);
    total += t;
  }
  std::printf("%-24s %8lu %9lu %8lu %6lu %8lu | %.0f / %.0f / %.0f / %.0f (bridge counters, whole run)\n", "total",
              total.acked, total.delivered, total.repeated, total.lost, total.unackedDelivered + total.unackedMissing,
              last.written - first.written, last.repeated - first.repeated, last.unconfirmed - first.unconfirmed,
              last.forwarded - first.forwarded);
  const Fleet::Counts& c = fleet.Count();
  std::printf(
      "\nuplinks sent %lu (send errors %lu), acknowledged %lu (duplicate acks %lu, stray %lu); at the router: %lu "
      "distinct, %lu arrivals in all, %lu uplinks more than once, %lu not of this run\n",
      c.pushSent.load(), c.sendErrors.load(), c.pushAcked.load(), c.duplicateAcks.load(), c.strayAcks.load(),
      ledger.Delivered(), ledger.ArrivalsAll(), total.deliveredTwiceOrMore, router.Strays());
  std::printf("unacknowledged: %lu delivered anyway, %lu never delivered\n", total.unackedDelivered,
              total.unackedMissing);
  std::printf("bridge: uplinks received %.0f, dropped %.0f, router reconnects %.0f; exit status %d after SIGTERM\n",
              last.received - first.received, last.dropped - std::max(0.0, first.dropped),
              last.reconnects - std::max(0.0, first.reconnects), bridgeExit);
  std::printf("bridge RSS: %.1f MB before sending, %.1f MB at the first restart, %.1f MB at the end (peak %.1f MB); "
              "threads %ld -> %ld\n",
              first.proc.rssKB / 1024.0, restarts.empty() ? 0.0 : restarts[0].before.proc.rssKB / 1024.0,
              last.proc.rssKB / 1024.0, last.proc.hwmKB / 1024.0, first.proc.threads, last.proc.threads);
  if (plan.downlinks) {
    std::printf(
        "downlinks: asked of the router %lu (%lu of them without a Subscribe stream there; %lu more for uplinks "
        "that came as it ended); bridge received %.0f from the router, sent %.0f PULL_RESP, refused %.0f, got %.0f "
        "TX_ACK; gateways got %lu PULL_RESP (%lu not of this run), sent %lu TX_ACK; %lu of them for uplinks of "
        "this run\n",
        router.DownlinksAsked(), router.DownlinksUnsubscribed(), router.DownlinksTooLate(),
        last.downReceived - std::max(0.0, first.downReceived), last.downSent - std::max(0.0, first.downSent),
        last.downRefused - first.downRefused, last.txAcks - std::max(0.0, first.txAcks), c.pullResps.load(),
        c.unknownDownlinks.load(), c.txAcksSent.load(), total.downlinks);
  }
  std::printf("keep-alives: %lu PULL_DATA, %lu PULL_ACK; Subscribe streams opened at the router: %lu\n",
              c.pullSent.load(), c.pullAcked.load(), router.Subscribes());

  std::printf("\nwhen the lost and repeated uplinks were acknowledged, ms from the router's cancel (SIGTERM + grace; "
              "negative: before it), min / median / max; a repeat counts for the restart after which its last copy "
              "came\n");
  for (size_t p = 0; p < restarts.size(); p++) {
    const auto& lo = lostOffsets[p];
    const long lastHundred =
        std::count_if(lo.begin(), lo.end(), [](double o) { return o > -100 && o <= 0; });
    const long whileDown = std::count_if(lo.begin(), lo.end(), [&](double o) {
      return o > 0 && o <= static_cast<double>(restarts[p].ready) - restarts[p].cancel;
    });
    const auto& re = repeatOffsets[p];
    const long reAfter = std::count_if(re.begin(), re.end(), [](double o) { return o > 0; });
    std::printf("  restart %zu: lost %zu: %s (%ld in the last 100 ms, %ld while it was down); repeated %zu uplinks "
                "(%lu copies): %s (%ld acknowledged after the cancel)\n",
                p + 1, lo.size(), spreadMs(lo).c_str(), lastHundred, whileDown, re.size(), repeatsAfter[p],
                spreadMs(re).c_str(), reAfter);
  }
  auto percentile = [](std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    auto at = v.begin() + static_cast<long>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
  };
  std::printf("\nfrom PUSH_ACK to the router, ms: all delivered uplinks p50 %.0f, p99 %.0f, p99.9 %.0f, max %.0f\n",
              percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 0.999), percentile(delays, 1));
  for (size_t r = 0; r < restarts.size(); r++) {
    std::printf("  restart %zu: %zu acknowledged between the SIGTERM and the new router's readiness (%u ms), "
                "delivered after min / median / max %s ms\n",
                r + 1, restartDelays[r].size(), restarts[r].ready - restarts[r].term,
                spreadMs(restartDelays[r]).c_str());
  }
  if (!lostExamples.empty()) {
    std::printf("lost, first examples (gateway, sent / acknowledged at, ms into the run):\n");
    for (uint64_t id : lostExamples) {
      std::printf("  id %lu gateway %lu: %u / %u\n", id, id % static_cast<uint64_t>(plan.gateways),
                  ledger.SentAt(id) - 1, ledger.AckedAt(id) - 1);
    }
  }
  std::printf("sending ended at %.1f s\n", sendingEnded / 1000.0);
  if (!notable.empty()) {
    std::printf("\nbridge log, warnings and lines on repeats or losses (%zu; the first 40):\n", notable.size());
    for (size_t i = 0; i < notable.size() && i < 40; i++) std::printf("  %s\n", notable[i].c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  double minutes = plan.seconds / 60;
  bool shortRun = false;
  int downlinks = 1;
  CLI::App app{"Router restarts under load: acknowledged, delivered, repeated and lost uplinks, per restart."};
  app.add_option("--gateways", plan.gateways, "simulated gateways")->check(CLI::Range(1L, 5000L))->capture_default_str();
  app.add_option("--rate", plan.rate, "uplinks per second, all gateways together")
      ->check(CLI::Range(1.0, 20000.0))
      ->capture_default_str();
  app.add_option("--restart-every", plan.restartEvery, "seconds between router restarts")
      ->check(CLI::Range(5.0, 3600.0))
      ->capture_default_str();
  app.add_option("--minutes", minutes, "minutes of sending")->check(CLI::Range(0.2, 240.0))->capture_default_str();
  app.add_option("--router-grace", plan.graceMs, "the stand-in's shutdown grace, ms")
      ->check(CLI::Range(0L, 60000L))
      ->capture_default_str();
  app.add_option("--downlinks", downlinks, "1: each uplink's first arrival at the router is answered with a downlink")
      ->capture_default_str();
  app.add_option("--per-source", plan.perSource, "gateways per loopback source address")
      ->check(CLI::Range(1L, 1000L))
      ->capture_default_str();
  app.add_flag("--short", shortRun, "50 gateways, 200 uplinks/s, a restart every 30 s, 100 s");
  CLI11_PARSE(app, argc, argv);
  plan.seconds = minutes * 60;
  plan.downlinks = downlinks != 0;
  if (shortRun) {
    plan.gateways = 50;
    plan.rate = 200;
    plan.restartEvery = 30;
    plan.seconds = 100;
  }
  // A gateway may send 10 frames a second before the bridge limits it.
  if (plan.rate / static_cast<double>(plan.gateways) > 9.5) {
    std::fprintf(stderr, "bench_router_restart: more than 9.5 uplinks/s per gateway would meet the rate limit\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return run(plan);
}
