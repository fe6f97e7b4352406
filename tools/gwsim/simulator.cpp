#include "tools/gwsim/simulator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "gateway/datagram.h"
#include "gateway/udp_addr.h"

namespace ferrowick::gwsim {

namespace {

using Clock = std::chrono::steady_clock;
using gateway::UDPAddr;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Latency histogram: 1 µs steps up to 10 ms, then 100 µs steps up to 1 s.
class Histogram {
 public:
  // The exact maximum is kept beside the buckets, since a bucket only knows its step. For example
  // 12,345 µs goes to bucket 10,000 + 2,345 / 100 = 10,023, and anything from 1 s up shares the
  // last one, 19,900.
  void Add(int64_t ns) {
    if (ns < 0) ns = 0;
    max_ = std::max(max_, ns);
    n_++;
    int64_t us = ns / 1000;
    size_t b = us < 10'000 ? static_cast<size_t>(us)
                           : std::min<size_t>(10'000 + static_cast<size_t>((us - 10'000) / 100), buckets_.size() - 1);
    buckets_[b]++;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < buckets_.size(); i++) buckets_[i] += o.buckets_[i];
    n_ += o.n_;
    max_ = std::max(max_, o.max_);
  }
  // Walks the buckets until the wanted rank is reached. With 36 samples p50 asks for rank 17 + 1 =
  // 18 and p99 for rank 34 + 1 = 35. Without samples the result is zero.
  Duration Quantile(double q) const {
    if (n_ == 0) return {};
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(n_ - 1)) + 1, seen = 0;
    for (size_t i = 0; i < buckets_.size(); i++) {
      seen += buckets_[i];
      if (seen >= want) {
        int64_t us = i < 10'000 ? static_cast<int64_t>(i) : 10'000 + static_cast<int64_t>(i - 10'000) * 100;
        return std::chrono::microseconds(us) + std::chrono::nanoseconds(500);  // middle of the 1 µs bucket
      }
    }
    return Duration(max_);
  }
  Duration Max() const { return Duration(max_); }

 private:
  std::vector<uint64_t> buckets_ = std::vector<uint64_t>(10'000 + 9'900 + 1);
  uint64_t n_ = 0;
  int64_t max_ = 0;
};

struct Gateway {
  int fd = -1;
  std::array<uint8_t, 8> eui{};
  std::vector<uint8_t> push;  // PUSH_DATA template; token patched per send
  // One sequence serves keep-alives, frames and statistics alike, so a token names one recent
  // datagram of this gateway whatever its type. It wraps after 65,535.
  uint16_t nextToken = 1;
  // Send times by token (low bits), to time the answers.
  struct Slot {
    uint16_t token = 0;
    bool open = false;
    int64_t sentNs = 0;
  };
  std::array<Slot, 256> slots{};
  size_t outstanding = 0;  // PUSH_DATA without PUSH_ACK (closed loop)
  // Time of the last acknowledgement of either kind, or of the last window reset; the closed loop
  // uses it to tell a lost window from a slow one.
  int64_t lastProgressNs = 0;
  int64_t nextPullNs = 0;
  int64_t nextStatNs = 0;
};

struct Counters : Counts {
  Histogram latency;
};

Result<UDPAddr> resolve(const std::string& hostPort) { return gateway::ResolveUDPAddr(hostPort, false); }

// Built once per gateway, as encoding JSON for each send would cost the simulator time; only the
// token changes between sends. The seed, the gateway's index, makes payloads and timestamps differ
// between gateways.
std::vector<uint8_t> pushTemplate(const Config& c, const std::array<uint8_t, 8>& eui, uint64_t seed) {
  gateway::PushDataPacket p;
  p.ProtocolVersion = c.protocolVersion;
  std::copy(eui.begin(), eui.end(), p.GatewayMAC.bytes.begin());
  std::vector<uint8_t> payload(c.payloadSize);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  if (!c.payload.empty()) payload = c.payload;
  for (size_t i = 0; i < c.framesPerPush; i++) {
    gateway::RXPK& r = p.Payload.RXPK.emplace_back();
    r.Tmst = static_cast<uint32_t>(seed * 1000 + i);
    // Cycles through 868.1, 868.3 and 868.5 MHz.
    r.Freq = 868.1 + 0.2 * static_cast<double>(i % 3);
    r.Chan = static_cast<uint8_t>(i % 8);
    r.Stat = 1;
    r.Modu = "LORA";
    r.DatR.LoRa = "SF7BW125";
    r.CodR = "4/5";
    r.RSSI = -57;
    r.LSNR = 9.5;
    r.Size = static_cast<uint16_t>(payload.size());
    r.Data = Base64Encode(payload);
  }
  auto b = p.MarshalBinary();
  return b ? std::move(*b) : std::vector<uint8_t>{};
}

std::vector<uint8_t> statDatagram(const Config& c, const Gateway& g, uint16_t token) {
  gateway::PushDataPacket p;
  p.ProtocolVersion = c.protocolVersion;
  p.RandomToken = token;
  std::copy(g.eui.begin(), g.eui.end(), p.GatewayMAC.bytes.begin());
  gateway::Stat& s = p.Payload.Stat.emplace();
  s.Time.Time = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  s.RXNb = s.RXOK = s.RXFW = 1;
  s.ACKR = 100;
  s.Pfrm = "ferrowick-gwsim";
  auto b = p.MarshalBinary();
  return b ? std::move(*b) : std::vector<uint8_t>{};
}

// The gateways' first keep-alives go at once, so that a fleet subscribes as
// it starts; later ones keep a phase of their own in the interval, as those
// of gateways that started at different times would, and not all in step.
int64_t phase(const Gateway& g, int64_t interval) {
  // Folds the EUI into one number, first byte highest, and scatters it so that neighbouring EUIs
  // get distant phases. The result lies in 0 to interval - 1; the interval must be above zero.
  uint64_t id = 0;
  for (uint8_t b : g.eui) id = id << 8 | b;
  return static_cast<int64_t>((id * 0x9E3779B97F4A7C15ull >> 16) % static_cast<uint64_t>(interval));
}

class Worker {
 public:
  // Takes over the gateways' descriptors and closes them when destroyed. The configuration is held
  // by reference and must outlive the worker. The rate and count are this worker's share, and a
  // count of 0 sets no limit.
  Worker(const Config& c, const UDPAddr& bridge, std::vector<Gateway> gws, double rate, uint64_t count)
      : c_(c), bridge_(bridge), gws_(std::move(gws)), rate_(rate), count_(count) {}

  Error Open() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return Error::New(std::string("epoll_create1: ") + std::strerror(errno));
    for (uint32_t i = 0; i < gws_.size(); i++) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The index comes back with each event and leads receive to the gateway, so gws_ must keep
      // its order from here on.
      ev.data.u32 = i;
      if (epoll_ctl(ep_, EPOLL_CTL_ADD, gws_[i].fd, &ev) != 0)
        return Error::New(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    return {};
  }
  ~Worker() {
    if (ep_ >= 0) ::close(ep_);
    for (auto& g : gws_)
      if (g.fd >= 0) ::close(g.fd);
  }

  void Run(int64_t startNs, int64_t endNs, std::stop_token stop) {
    for (size_t i = 0; i < gws_.size(); i++) {
      // A fleet starting together: the first keep-alives and statistics leave
      // a few microseconds apart.
      int64_t spread = static_cast<int64_t>(i) * 7919;
      // The remainder keeps the first send within one interval, which the keep-alive step in the
      // loop relies on to recognise it. An interval of 0 means off and must not reach the
      // division.
      gws_[i].nextPullNs = startNs + (c_.pullInterval.count() ? spread % c_.pullInterval.count() : 0);
      gws_[i].nextStatNs = startNs + (c_.statInterval.count() ? spread % c_.statInterval.count() : 0);
      gws_[i].lastProgressNs = startNs;
    }
    size_t rr = 0;
    uint64_t pushes = 0;
    for (;;) {
      int64_t now = nowNs();
      // Once false this stays false: time moves on, a stop request is not withdrawn and pushes
      // only grows. Only PUSH_DATA with frames counts towards the limit.
      bool sending = now < endNs && !stop.stop_requested() && (count_ == 0 || pushes < count_);
      if (!sending) {
        // INT64_MAX marks that sending is still going on, so the end is recorded once and the
        // linger time runs from there.
        if (sentEndNs_ == INT64_MAX) sentEndNs_ = now;
        if (unanswered_ == 0 || now >= sentEndNs_ + c_.linger.count()) break;
      }
      // Waits at most 1 ms while sending, so that the end time and a stop request are noticed soon
      // even when nothing is due.
      int64_t nextDue = now + 1'000'000;
      if (sending) {
        for (auto& g : gws_) {
          if (const int64_t every = c_.pullInterval.count(); every && now >= g.nextPullNs) {
            sendPull(g, now);
            // Only the first keep-alives are due before a whole interval has passed.
            g.nextPullNs = g.nextPullNs < startNs + every ? startNs + phase(g, every) + every : g.nextPullNs + every;
          }
          if (c_.statInterval.count() && now >= g.nextStatNs) {
            auto b = statDatagram(c_, g, g.nextToken);
            sendTimed(g, b, now);
            counters_.pushSent++;
            g.nextStatNs += c_.statInterval.count();
          }
          nextDue = std::min({nextDue, c_.pullInterval.count() ? g.nextPullNs : nextDue,
                              c_.statInterval.count() ? g.nextStatNs : nextDue});
        }
        if (rate_ > 0) {
          // Open loop at the given rate; a burst after falling behind is capped
          // so that answers are still read in between.
          uint64_t due = static_cast<uint64_t>(static_cast<double>(now - startNs) * rate_ / 1e9) + 1;
          for (int burst = 0; pushes < due && burst < 64 && (count_ == 0 || pushes < count_); burst++) {
            sendPush(gws_[rr], now);
            rr = (rr + 1) % gws_.size();
            pushes++;
          }
          // When the next push falls due: after three pushes at 2 per second, 1.5 s from the
          // start. If the worker is behind, this lies in the past and the wait below becomes zero.
          int64_t next = startNs + static_cast<int64_t>(static_cast<double>(pushes) * 1e9 / rate_);
          nextDue = std::min(nextDue, next);
        } else {
          for (auto& g : gws_) {
            // A window without any answer for 100 ms is taken as lost.
            if (g.outstanding >= c_.window && now - g.lastProgressNs > 100'000'000) {
              // Only the window is reopened. The lost datagrams' slots stay open and still count
              // in unanswered_ until a late answer closes them or a newer token takes the slot.
              g.outstanding = 0;
              g.lastProgressNs = now;
            }
            while (g.outstanding < c_.window && (count_ == 0 || pushes < count_)) {
              sendPush(g, now);
              g.outstanding++;
              pushes++;
            }
          }
          // Leaves no time to wait, so receive only collects what is already there and the loop
          // refills the windows at once.
          nextDue = now;  // closed loop: answers drive it
        }
      }
      int64_t wakeAt = sending ? nextDue : sentEndNs_ + c_.linger.count();
      receive(std::max<int64_t>(0, wakeAt - nowNs()));
    }
  }

  Counters& Result() { return counters_; }
  int64_t SendingEnded() const { return sentEndNs_; }

 private:
  // Repeats only a call interrupted by a signal. After any other failure the datagram is treated
  // like one lost on the way.
  void sendTo(Gateway& g, const std::vector<uint8_t>& b) {
    for (;;) {
      ssize_t n = ::sendto(g.fd, b.data(), b.size(), 0, bridge_.Raw(), bridge_.length);
      if (n >= 0 || errno != EINTR) break;
    }
    counters_.sent++;
  }
  // Tokens 256 apart share a slot: if token 1 is still open when 257 is sent, unanswered_ stays
  // the same and now stands for 257. The time stored is the one read at the top of the loop pass,
  // so the latency includes sending earlier datagrams of that pass.
  void remember(Gateway& g, uint16_t token, int64_t now) {
    auto& s = g.slots[token & 0xFF];
    if (!s.open) unanswered_++;  // an open slot overwritten: its datagram counts as lost
    s = {token, true, now};
  }
  // Writes the token into the buffer in place, low byte first as drain reads it back: 0x0102
  // becomes 02 01. This is why one push template can be sent again and again.
  void sendTimed(Gateway& g, std::vector<uint8_t>& b, int64_t now) {
    uint16_t t = g.nextToken++;
    b[1] = static_cast<uint8_t>(t);
    b[2] = static_cast<uint8_t>(t >> 8);
    remember(g, t, now);
    sendTo(g, b);
  }
  void sendPush(Gateway& g, int64_t now) {
    sendTimed(g, g.push, now);
    counters_.pushSent++;
  }
  void sendPull(Gateway& g, int64_t now) {
    // A PULL_DATA is a bare header: version, two token bytes, type 2 and the eight bytes of the
    // EUI.
    std::vector<uint8_t> b(12);
    b[0] = c_.protocolVersion;
    b[3] = 2;
    std::copy(g.eui.begin(), g.eui.end(), b.begin() + 4);
    sendTimed(g, b, now);
    counters_.pullSent++;
  }

  // Serves up to 64 sockets a call. The registration is level-triggered, so sockets beyond that
  // are reported again next time. An error gives a negative n and drains nothing.
  void receive(int64_t timeoutNs) {
    epoll_event evs[64];
    int n = 0;
    if (c_.spin) {
      const timespec zero{};
      const int64_t until = nowNs() + timeoutNs;
      // Polls at least once even with a timeout of zero, which the closed loop depends on to see
      // its answers.
      while ((n = epoll_pwait2(ep_, evs, 64, &zero, nullptr)) == 0 && nowNs() < until)
        sched_yield();
    } else {
      timespec ts{timeoutNs / 1'000'000'000, timeoutNs % 1'000'000'000};
      n = epoll_pwait2(ep_, evs, 64, &ts, nullptr);
    }
    for (int i = 0; i < n; i++) drain(gws_[evs[i].data.u32]);
  }

  // Empties the socket, as several answers may be queued behind one event. The buffer holds the
  // largest UDP datagram, so none is cut.
  void drain(Gateway& g) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(g.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      int64_t now = nowNs();
      // Version, token and type take four bytes; anything shorter cannot be told apart and is
      // skipped.
      if (n < 4) continue;
      uint16_t token = static_cast<uint16_t>(buf[1] | buf[2] << 8);
      switch (buf[3]) {
        case 1:  // PUSH_ACK
        case 4: {  // PULL_ACK
          auto& s = g.slots[token & 0xFF];
          // The full token must match, not just its low byte. A duplicate or overtaken
          // acknowledgement is still counted below but adds no latency and leaves unanswered_
          // alone.
          if (s.open && s.token == token) {
            s.open = false;
            unanswered_--;
            counters_.latency.Add(now - s.sentNs);
          }
          if (buf[3] == 1) {
            counters_.pushAcks++;
            // The count may already be zero after a window reset, and it is unsigned.
            if (g.outstanding > 0) g.outstanding--;
          } else {
            counters_.pullAcks++;
          }
          g.lastProgressNs = now;
          break;
        }
        case 3: {  // PULL_RESP: answer with the verdict
          counters_.pullResps++;
          // Called on the worker's thread, so with several threads the callback can run
          // concurrently and must cope with that. The view points into buf and ends with the call.
          if (c_.onDownlink && n > 4) c_.onDownlink(std::string_view(reinterpret_cast<char*>(buf) + 4, n - 4));
          gateway::TXACKPacket ack{buf[0], token, {}, std::nullopt};
          std::copy(g.eui.begin(), g.eui.end(), ack.GatewayMAC.bytes.begin());
          if (!c_.txAckError.empty()) ack.Payload = gateway::TXACKPayload{{c_.txAckError}};
          if (auto b = ack.MarshalBinary()) {
            // Sent without a slot, because the protocol has no answer to a TX_ACK and the run
            // would otherwise linger for one.
            sendTo(g, *b);
            counters_.txAckSent++;
          }
          break;
        }
        default:
          break;
      }
    }
  }

  const Config& c_;
  UDPAddr bridge_;
  std::vector<Gateway> gws_;
  double rate_;
  uint64_t count_;
  int ep_ = -1;
  int64_t sentEndNs_ = INT64_MAX;
  uint64_t unanswered_ = 0;  // timed datagrams whose slot is still open
  Counters counters_;
};

const Error errSourcesRange = Error::New("sources must be 1..65536");
const Error errSourcesNotLoopback =
    Error::New("more than one source needs an IPv4 bridge and source addresses within 127.0.0.0/8");

// The addresses the sockets are bound to, in turn; none: the system's
// choice for every socket.
Result<std::vector<UDPAddr>> sourceAddresses(const Config& c, const std::optional<UDPAddr>& source,
                                             const UDPAddr& bridge) {
  if (c.sources == 0 || c.sources > 65536) return Unexpected(errSourcesRange);
  if (c.sources == 1) return source ? std::vector<UDPAddr>{*source} : std::vector<UDPAddr>{};
  if (bridge.Family() != AF_INET || (source && source->Family() != AF_INET)) {
    return Unexpected(errSourcesNotLoopback);
  }
  uint32_t first = INADDR_LOOPBACK;
  if (source) first = ntohl(reinterpret_cast<const sockaddr_in*>(&source->storage)->sin_addr.s_addr);
  const uint64_t last = uint64_t{first} + c.sources - 1;
  if (first >> 24 != 127 || last >> 24 != 127) return Unexpected(errSourcesNotLoopback);
  std::vector<UDPAddr> out(c.sources);
  for (size_t k = 0; k < c.sources; k++) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(first + static_cast<uint32_t>(k));
    std::memcpy(&out[k].storage, &a, sizeof a);
    out[k].length = sizeof a;
  }
  return out;
}

std::string fmtDuration(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

}  // namespace

std::string Summary::Table() const {
  std::string out;
  // Labels are padded to 28 columns so the values line up.
  auto row = [&](const char* k, const std::string& v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%-28s %s\n", k, v.c_str());
    out += buf;
  };
  row("datagrams sent", std::to_string(sent));
  row("  PUSH_DATA", std::to_string(pushSent));
  row("  PULL_DATA", std::to_string(pullSent));
  row("  TX_ACK", std::to_string(txAckSent));
  row("PUSH_ACK received", std::to_string(pushAcks));
  row("PULL_ACK received", std::to_string(pullAcks));
  row("PULL_RESP received", std::to_string(pullResps));
  row("ack latency p50", fmtDuration(p50));
  row("ack latency p99", fmtDuration(p99));
  row("ack latency max", fmtDuration(max));
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f /s", seconds > 0 ? static_cast<double>(pushAcks) / seconds : 0.0);
  row("PUSH_ACK rate", rate);
  return out;
}

Result<Summary> Run(const Config& c, std::stop_token stop) {
  if (c.gateways == 0 || c.gateways > 100'000) return Unexpected(Error::New("gateways must be 1..100000"));
  if (c.duration <= Duration::zero() || c.duration > maxDuration)
    return Unexpected(Error::New("duration must be above 0 and at most 24h"));
  if (c.rate < 0 || c.framesPerPush == 0 || c.framesPerPush > 64 || c.payloadSize > 255)
    return Unexpected(Error::New("rate, frames per push (1..64) or payload size (0..255) out of range"));
  if (c.rate == 0 && (c.window == 0 || c.window > 128)) return Unexpected(Error::New("window must be 1..128"));
  auto bridge = resolve(c.bridge);
  if (!bridge) return Unexpected(bridge.error());
  size_t threads = std::clamp<size_t>(c.threads, 1, std::min<size_t>(64, c.gateways));
  std::optional<UDPAddr> source;
  if (!c.source.empty()) {
    bool v6 = c.source.find(':') != std::string::npos;
    auto a = resolve(v6 ? "[" + c.source + "]:0" : c.source + ":0");
    if (!a) return Unexpected(a.error());
    source = *a;
  }
  auto sources = sourceAddresses(c, source, *bridge);
  if (!sources) return Unexpected(sources.error());

  std::vector<std::vector<Gateway>> groups(threads);
  for (size_t i = 0; i < c.gateways; i++) {
    Gateway g;
    uint64_t eui = c.firstEUI + i;
    for (int b = 0; b < 8; b++) g.eui[static_cast<size_t>(b)] = static_cast<uint8_t>(eui >> (56 - 8 * b));
    g.fd = ::socket(bridge->Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g.fd < 0) {
      for (auto& grp : groups)
        for (auto& o : grp) ::close(o.fd);
      return Unexpected(Error::New(std::string("socket: ") + std::strerror(errno)));
    }
    int buf = 1 << 20;
    setsockopt(g.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    const UDPAddr* from = sources->empty() ? nullptr : &(*sources)[i % sources->size()];
    if (from && ::bind(g.fd, from->Raw(), from->length) != 0) {
      int e = errno;
      ::close(g.fd);
      for (auto& grp : groups)
        for (auto& o : grp) ::close(o.fd);
      return Unexpected(Error::New("bind " + from->IPString() + ": " + std::strerror(e)));
    }
    g.push = pushTemplate(c, g.eui, i);
    groups[i % threads].push_back(std::move(g));
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (size_t t = 0; t < threads; t++) {
    uint64_t share = c.count == 0 ? 0 : c.count / threads + (t < c.count % threads ? 1 : 0);
    if (c.count != 0 && share == 0) share = 1;  // fewer pushes than threads: every thread sends one
    workers.push_back(std::make_unique<Worker>(c, *bridge, std::move(groups[t]), c.rate / static_cast<double>(threads), share));
    if (auto err = workers.back()->Open()) return Unexpected(err);
  }
  int64_t start = nowNs();
  int64_t end = start + c.duration.count();
  std::vector<std::jthread> running;
  for (auto& w : workers) running.emplace_back([&w, start, end, stop] { w->Run(start, end, stop); });
  running.clear();  // joins
  int64_t stopped = start;
  for (auto& w : workers) stopped = std::max(stopped, std::min(w->SendingEnded(), end));

  Counters total;
  for (auto& w : workers) {
    Counters& r = w->Result();
    total += r;
    total.latency.Merge(r.latency);
  }
  Summary s;
  static_cast<Counts&>(s) = total;
  s.p50 = total.latency.Quantile(0.50);
  s.p99 = total.latency.Quantile(0.99);
  s.max = total.latency.Max();
  s.seconds = static_cast<double>(stopped - start) / 1e9;
  return s;
}

}  // namespace ferrowick::gwsim
