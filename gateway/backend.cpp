#include "gateway/backend.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "api/gw/airtime.h"
#include "common/log.h"
#include "gateway/conversions.h"
#include "gateway/datagram.h"
#include "gateway/socket_errors.h"
#include "gateway/socket_loop.h"

namespace ferrowick::gateway {

const Error errBackendClosed = Error::New("gateway: backend is closed");

namespace {

constexpr size_t maxDefaultSockets = 4;
// A count asked for beyond this is taken as this: each socket costs a
// thread and a receive buffer, and more loops than cores only contend.
constexpr size_t maxSockets = 64;

DownlinkRefusal refusalOf(const Error& e) {
  if (e == errTXModulation) return DownlinkRefusal::Modulation;
  if (e == errTXBitRate) return DownlinkRefusal::BitRate;
  if (e == errTXCodeRate) return DownlinkRefusal::CodeRate;
  if (e == errTXFrequency) return DownlinkRefusal::Frequency;
  return DownlinkRefusal::Power;
}

size_t socketCount(size_t asked) {
  if (asked != 0) return std::min(asked, maxSockets);
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, maxDefaultSockets);
}

void setPort(UDPAddr& a, uint16_t port) {
  if (a.Family() == AF_INET) reinterpret_cast<sockaddr_in&>(a.storage).sin_port = htons(port);
  if (a.Family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(a.storage).sin6_port = htons(port);
}

struct SocketError {
  const char* call;
  int err;
};

// One socket of the group, bound to `addr`. `granted` gets the receive
// buffer the kernel gave, in the units it was asked in.
Result<int> openSocket(const UDPAddr& addr, bool reusePort, int receiveBuffer, SocketError& failed,
                       int& granted) {
  int fd = ::socket(addr.Family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    failed = {"socket", errno};
    return Unexpected(Error{});
  }
  int on = 1, off = 0;
  if (addr.Family() == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  }
  // Port-unreachable reports for our sends, read by the loop (IPv4 and, on a
  // dual-stack socket, mapped IPv4 peers).
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it the
  // system's cap applies.
  if (receiveBuffer > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The kernel reports twice what it grants (the other half is its own
  // bookkeeping).
  int reported = 0;
  socklen_t len = sizeof reported;
  granted = getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reported, &len) == 0 ? reported / 2 : 0;
  if (::bind(fd, addr.Raw(), addr.length) != 0) {
    failed = {"bind", errno};
    ::close(fd);
    return Unexpected(Error{});
  }
  return fd;
}

// Binds `count` sockets to one address. A group is preceded by a probe bind
// without SO_REUSEPORT: it fails where anything already holds the address
// (so that a second bridge is refused as before instead of silently sharing
// the gateways), and for port 0 it picks a port that no other group of this
// user holds, which a port-0 bind with SO_REUSEPORT might join.
// `granted` gets the smallest receive buffer the sockets were given.
Result<std::vector<int>> bindGroup(const UDPAddr& addr, size_t count, int receiveBuffer, UDPAddr& local,
                                   int& granted) {
  auto fail = [&](SocketError e) {
    return Unexpected(Error::New("listen udp " + addr.String() + ": " + e.call + ": " + errnoText(e.err)));
  };
  SocketError failed{};
  for (int attempt = 0;; attempt++) {
    auto first = openSocket(addr, false, count == 1 ? receiveBuffer : 0, failed, granted);
    if (!first) return fail(failed);
    local = {};
    local.length = sizeof local.storage;
    if (getsockname(*first, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) local = addr;
    if (count == 1) return std::vector<int>{*first};
    ::close(*first);
    UDPAddr at = addr;
    setPort(at, local.Port());
    std::vector<int> fds;
    for (size_t i = 0; i < count; i++) {
      int got = 0;
      auto fd = openSocket(at, true, receiveBuffer, failed, got);
      if (!fd) break;
      granted = i == 0 ? got : std::min(granted, got);
      fds.push_back(*fd);
    }
    if (fds.size() == count) return fds;
    for (int fd : fds) ::close(fd);
    // Another socket took the probed port in between; a fixed port is not
    // ours to retry.
    if (addr.Port() != 0 || failed.err != EADDRINUSE || attempt == 3) return fail(failed);
  }
}

}  // namespace

Result<std::unique_ptr<Backend>> Backend::NewBackend(std::string_view bind, Callback onNew, Callback onDelete,
                                                     Options options) {
  auto addr = ResolveUDPAddr(bind, true, options.resolve ? options.resolve : SystemResolve);
  if (!addr) return Unexpected(addr.error());
  UDPAddr local;
  int granted = 0;
  auto fds = bindGroup(*addr, socketCount(options.sockets), options.receiveBuffer, local, granted);
  if (!fds) return Unexpected(fds.error());
  std::unique_ptr<Backend> b(new Backend(std::move(*fds), local, std::move(onNew), std::move(onDelete), options));
  // Logged once the address is bound: a datagram sent after this line finds
  // the socket, and port 0 shows as the port really taken.
  log::Info("gateway: starting gateway udp listener", log::F("addr", b->local_),
            log::F("sockets", b->fds_.size()));
  // Without CAP_NET_ADMIN the system's cap (net.core.rmem_max, 208 KiB on
  // Debian) silently wins, and a busy bridge then loses datagrams to every
  // short stall; the operator can only fix that on the host.
  if (options.receiveBuffer > 0 && granted < options.receiveBuffer) {
    log::Warning("gateway: udp receive buffer smaller than asked, bursts of datagrams may be dropped; "
                 "raise net.core.rmem_max",
                 log::F("asked", options.receiveBuffer), log::F("granted", granted));
  }
  b->start();
  return b;
}

Backend::Backend(std::vector<int> fds, UDPAddr local, Callback onNew, Callback onDelete, const Options& options)
    : fds_(std::move(fds)),
      local_(local),
      options_(options),
      clock_(*options.clock),
      heartbeats_(*options.heartbeats),
      peers_(clock_, counters_),
      registry_(clock_, std::move(onNew), std::move(onDelete), &peers_),
      admission_(clock_, counters_.knownGateways, options.admission),
      activity_(clock_, counters_),
      queues_(options.frameShards, options.frameQueue, options.statsQueue),
      report_(counters_),
      handler_(clock_, registry_, admission_, queues_, counters_, peers_, &activity_),
      nextToken_(static_cast<uint16_t>(std::random_device{}())) {}

void Backend::start() {
  cleanupBeat_ = heartbeats_.Register("gw-cleanup");
  cleanupThread_ = std::jthread([this](std::stop_token st) { cleanupLoop(st); });
  pthread_setname_np(cleanupThread_.native_handle(), "gw-cleanup");
  for (int fd : fds_) {
    loops_.push_back(std::make_unique<SocketLoop>(fd, options_.readBatch, options_.fairShare, handler_, queues_,
                                                  registry_, report_, peers_,
                                                  heartbeats_.Register("gw-read-" + std::to_string(loops_.size()))));
    SocketLoop* loop = loops_.back().get();
    readThreads_.emplace_back([this, loop] {
      Error err = loop->Run(closed_);
      if (closed_.load()) return;
      if (!err) err = Error::New("gateway: loop ended");
      if (options_.onLoopFailure)
        options_.onLoopFailure(err);
      else
        log::Fatal(err.Text());
    });
    // Named for whoever looks at a busy bridge with top -H.
    pthread_setname_np(readThreads_.back().native_handle(), "gw-read");
  }
}

Backend::~Backend() {
  if (!closeDone_.load()) (void)Close();
  cleanupThread_.request_stop();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  queues_.Close();
  for (int fd : fds_) ::close(fd);
}

void Backend::cleanupLoop(std::stop_token stop) {
  // The sweep runs once a minute; the loop wakes more often to show that it
  // is alive.
  MonoTime due = clock_.Monotonic();
  do {
    cleanupBeat_->Beat();
    MonoTime now = clock_.Monotonic();
    if (now < due) continue;
    if (auto err = registry_.cleanup()) {
      if (log::Enabled(log::Level::Error))
        log::Error(std::string("gateway: gateways cleanup failed: ") + std::string(err.Text()));
    }
    admission_.Sweep();
    activity_.Sweep(options_.admission.idle);
    due = now + std::chrono::minutes(1);
  } while (clock_.SleepFor(std::min<Duration>(cleanupBeat_->WaitBound(), due - clock_.Monotonic()), stop));
}

Error Backend::Send(const gw::TXPacketBytes& packet) {
  if (closed_.load()) return errBackendClosed;
  auto gw = registry_.get(packet.TXInfo.MAC);
  if (!gw) return gw.error();
  // Version 1 forwarders expect token 0 (the writer enforces it).
  uint16_t token = gw->protocolVersion == 2 ? nextToken_.fetch_add(1, std::memory_order_relaxed) : 0;
  auto txpk = newTXPKFromTXPacket(packet);
  if (!txpk) {
    // Said once per gateway with its reason, then counted: the caller's own
    // line knows neither.
    DownlinkRefusal why = refusalOf(txpk.error());
    counters_.downlinksRefused[why].Add();
    activity_.DownlinkRefused(packet.TXInfo.MAC, why);
    if (peers_.Note(PeerEvent::DownlinkRefused, PeerSource::Gateway(packet.TXInfo.MAC), txpk.error().Text()))
      log::Error("gateway: downlink refused", log::F("mac", packet.TXInfo.MAC), log::F("reason", txpk.error()));
    return txpk.error();
  }
  std::optional<std::chrono::nanoseconds> airtime;
  if (auto t = gw::TimeOnAir(packet, !txpk->NCRC)) airtime = *t;
  PullRespPacket resp{gw->protocolVersion, token, PullRespPayload{std::move(*txpk)}};
  auto bytes = resp.MarshalBinary();
  if (!bytes) return Error::Wrap("gateway: json marshall PullRespPacket error: %s", bytes.error());
  int fd = fds_[nextSocket_.fetch_add(1, std::memory_order_relaxed) % fds_.size()];
  log::Debug("gateway: sending udp packet to gateway", log::F("addr", gw->addr),
             log::F("type", PacketTypeText{PacketType::PullResp}), log::F("protocol_version", gw->protocolVersion),
             log::F("mac", packet.TXInfo.MAC), log::F("random_token", token));
  // This thread's lines go out before the datagram does: the gateway's
  // TX_ACK, logged by a read loop that writes its lines at once, must not
  // come before them.
  log::Flush();
  for (bool retried = false;;) {
    if (::sendto(fd, bytes->data(), bytes->size(), 0, gw->addr.Raw(), gw->addr.length) >= 0) break;
    int e = errno;
    if (e == EINTR || e == EAGAIN) continue;
    // The report of an earlier send to some gateway, not about this one:
    // the socket's loop reads it; this datagram goes out again.
    if (e == ECONNREFUSED && !retried) {
      retried = true;
      continue;
    }
    if (closed_.load()) return errBackendClosed;
    return Error::New("gateway: could not send udp packet: " + errnoText(e));
  }
  counters_.downlinksSent.Add();
  activity_.DownlinkSent(packet.TXInfo.MAC, airtime);
  if (gw->protocolVersion == 2) handler_.ExpectTXACK(packet.TXInfo.MAC);
  return {};
}

Error Backend::Close() {
  log::Info("gateway: closing gateway backend");
  closed_.store(true);
  // Wakes each read loop's pending receive; the descriptors themselves are
  // closed only once no loop can use them any more, so that they are never
  // reused under them.
  Error err;
  for (int fd : fds_)
    if (::shutdown(fd, SHUT_RD) != 0 && errno != ENOTCONN && !err)
      err = Error::New("gateway: close udp socket: " + errnoText(errno));
  log::Info("gateway: handling last packets");
  for (auto& t : readThreads_)
    if (t.joinable()) t.join();
  closeDone_.store(true);
  return err;
}

}  // namespace ferrowick::gateway
