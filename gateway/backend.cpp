#include "gateway/backend.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "common/log.h"
#include "gateway/conversions.h"

namespace ferrowick::gateway {

const Error errBackendClosed = Error::New("gateway: backend is closed");

namespace {

const Error errAtLeast4 = Error::New("gateway: at least 4 bytes of data are expected");
const Error errInvalidCRC = Error::New("gateway: invalid CRC");

// The largest UDP payload over IPv4.
constexpr size_t maxDatagram = 65507;
// Datagrams taken from the socket per recvmmsg / sendmmsg call.
constexpr size_t readBatch = 8;
constexpr size_t sendBatch = 64;

std::string errnoText(int e) {
  char buf[128];
  std::string s = strerror_r(e, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Result<PacketType> readPacketType(std::span<const uint8_t> data) {
  if (data.size() < 4) return Unexpected(errAtLeast4);
  if (data[0] != 1 && data[0] != 2) return Unexpected(ErrInvalidProtocolVersion);
  return static_cast<PacketType>(data[3]);
}

// Errors of one destination: the datagram is dropped and the loop goes on.
bool destinationError(int e) {
  switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case ECONNREFUSED:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EINVAL:
    case EMSGSIZE:
    case EACCES:
    case EPERM:
    case EDESTADDRREQ:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Pending ICMP reports and memory pressure come back from receive calls too;
// they concern earlier sends, not the socket.
bool transientReceiveError(int e) {
  return e == EINTR || e == EAGAIN || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH ||
         e == ENOBUFS || e == ENOMEM;
}

Result<UDPAddr> resolve(std::string_view bind) {
  size_t colon = bind.rfind(':');
  if (colon == std::string_view::npos)
    return Unexpected(Error::New("address " + std::string(bind) + ": missing port in address"));
  std::string host(bind.substr(0, colon));
  std::string port(bind.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']')
      return Unexpected(Error::New("address " + std::string(bind) + ": missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Unexpected(Error::New("address " + std::string(bind) + ": too many colons in address"));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  // An empty host listens on every address of both families.
  const char* node = host.empty() ? "::" : host.c_str();
  addrinfo* res = nullptr;
  int rc = getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string text = "lookup " + (host.empty() ? std::string(bind) : host) + ": " + gai_strerror(rc);
    return Unexpected(Error::New(std::move(text)));
  }
  UDPAddr a;
  // Prefer IPv4 when a name has both, as a single socket can only take one.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  std::memcpy(&a.storage, pick->ai_addr, pick->ai_addrlen);
  a.length = pick->ai_addrlen;
  freeaddrinfo(res);
  return a;
}

}  // namespace

// A bounded queue of datagrams for the send loop. Producers wait while it is
// full; the send loop takes everything queued at once, up to a batch.
// Thread-safe.
class SendQueue {
 public:
  struct Packet {
    UDPAddr addr;
    std::vector<uint8_t> data;
  };

  explicit SendQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // False (datagram dropped) once closed.
  bool Push(Packet p) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(p));
    if (queue_.size() == 1) notEmpty_.notify_one();
    return true;
  }

  // Waits for at least one datagram; false once closed (what is still queued
  // is dropped).
  bool TakeBatch(std::vector<Packet>& out, size_t max) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return false;
    bool wasFull = queue_.size() >= capacity_;
    while (!queue_.empty() && out.size() < max) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (wasFull) notFull_.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<Packet> queue_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

Result<std::unique_ptr<Backend>> Backend::NewBackend(std::string_view bind, Callback onNew,
                                                     Callback onDelete, Options options) {
  auto addr = resolve(bind);
  if (!addr) return Unexpected(addr.error());
  log::Info("gateway: starting gateway udp listener", log::F("addr", *addr));

  auto fail = [&](const char* call, int e) {
    return Unexpected(Error::New("listen udp " + addr->String() + ": " + call + ": " + errnoText(e)));
  };
  int fd = ::socket(addr->Family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail("socket", errno);
  if (addr->Family() == AF_INET6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it the
  // system's cap applies.
  if (options.receiveBuffer > 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &options.receiveBuffer,
                 sizeof options.receiveBuffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  if (::bind(fd, addr->Raw(), addr->length) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  UDPAddr local;
  local.length = sizeof local.storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) local = *addr;

  std::unique_ptr<Backend> b(new Backend(fd, local, std::move(onNew), std::move(onDelete), options));
  b->start();
  return b;
}

Backend::Backend(int fd, UDPAddr local, Callback onNew, Callback onDelete, const Options& options)
    : fd_(fd),
      local_(local),
      options_(options),
      clock_(*options.clock),
      registry_(clock_, std::move(onNew), std::move(onDelete)),
      sendQueue_(std::make_unique<SendQueue>(options.sendQueue)) {}

void Backend::start() {
  deliveryPool_ = std::make_unique<WorkerPool>(std::max<size_t>(1, options_.deliveryWorkers), "gw-deliver");
  handlerPool_ = std::make_unique<WorkerPool>(std::max<size_t>(1, options_.workers), "gw-handler");
  cleanupThread_ = std::jthread([this](std::stop_token st) { cleanupLoop(st); });
  auto loop = [this](Error (Backend::*fn)()) {
    Error err = (this->*fn)();
    if (!closed_.load()) log::Fatal(err ? err.Text() : std::string_view("gateway: loop ended"));
  };
  readThread_ = std::thread(loop, &Backend::readPackets);
  sendThread_ = std::thread(loop, &Backend::sendPackets);
  // Named for whoever looks at a busy bridge with top -H.
  pthread_setname_np(readThread_.native_handle(), "gw-read");
  pthread_setname_np(sendThread_.native_handle(), "gw-send");
  pthread_setname_np(cleanupThread_.native_handle(), "gw-cleanup");
}

Backend::~Backend() {
  if (!closeDone_.load()) (void)Close();
  cleanupThread_.request_stop();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  // Unblock deliveries that still wait for a consumer, then stop the pools.
  rxChan_.Close();
  statsChan_.Close();
  handlerPool_.reset();
  deliveryPool_.reset();
  ::close(fd_);
}

void Backend::cleanupLoop(std::stop_token stop) {
  do {
    if (auto err = registry_.cleanup()) {
      if (log::Enabled(log::Level::Error))
        log::Error(std::string("gateway: gateways cleanup failed: ") + std::string(err.Text()));
    }
  } while (clock_.SleepFor(std::chrono::minutes(1), stop));
}

Error Backend::readPackets() {
  // Fixed receive buffers, reused for every datagram; each datagram is
  // copied out at its exact length before it is handed on.
  std::vector<uint8_t> buffers(readBatch * maxDatagram);
  mmsghdr msgs[readBatch];
  iovec iov[readBatch];
  UDPAddr from[readBatch];
  for (;;) {
    for (size_t i = 0; i < readBatch; i++) {
      iov[i] = {buffers.data() + i * maxDatagram, maxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i].storage;
      msgs[i].msg_hdr.msg_namelen = sizeof from[i].storage;
    }
    int n = recvmmsg(fd_, msgs, readBatch, MSG_WAITFORONE, nullptr);
    if (closed_.load()) return {};
    if (n < 0) {
      if (transientReceiveError(errno)) continue;
      return Error::New("gateway: read from udp error: " + errnoText(errno));
    }
    for (int i = 0; i < n; i++) {
      size_t len = msgs[i].msg_len;
      from[i].length = msgs[i].msg_hdr.msg_namelen;
      if (backlogCount_.load(std::memory_order_relaxed) >= options_.backlog ||
          backlogBytes_.load(std::memory_order_relaxed) + len > options_.backlogBytes) {
        noteDropped();
        continue;
      }
      backlogCount_.fetch_add(1, std::memory_order_relaxed);
      backlogBytes_.fetch_add(len, std::memory_order_relaxed);
      const uint8_t* p = buffers.data() + static_cast<size_t>(i) * maxDatagram;
      handlerPool_->Submit([this, addr = from[i], data = std::vector<uint8_t>(p, p + len)] {
        if (auto err = handlePacket(addr, data)) logHandleError(err, addr, data);
        backlogBytes_.fetch_sub(data.size(), std::memory_order_relaxed);
        backlogCount_.fetch_sub(1, std::memory_order_relaxed);
      });
    }
  }
}

void Backend::noteDropped() {
  std::lock_guard lock(dropMu_);
  dropped_++;
  TimePoint now = clock_.Now();
  if (lastDropLog_ && now - *lastDropLog_ < std::chrono::seconds(1)) return;
  log::Warning("gateway: backlog full, datagrams dropped", log::F("dropped", dropped_));
  dropped_ = 0;
  lastDropLog_ = now;
}

void Backend::logHandleError(const Error& err, const UDPAddr& addr, std::span<const uint8_t> data) {
  if (!log::Enabled(log::Level::Error)) return;
  log::Error("gateway: could not handle packet: " + std::string(err.Text()), log::F("addr", addr),
             log::F("data_base64", log::Base64{data}));
}

bool Backend::queueSend(const UDPAddr& addr, std::vector<uint8_t> data) {
  return sendQueue_->Push({addr, std::move(data)});
}

// Acknowledgements leave from the handler's own thread: a UDP socket takes
// concurrent sends whole, and a hop through the send loop would add a
// thread wake-up to every acknowledgement's latency.
void Backend::sendAck(const UDPAddr& addr, const std::vector<uint8_t>& data) {
  if (closed_.load()) return;  // the datagram is lost once closing began
  log::Info("gateway: sending udp packet to gateway", log::F("addr", addr),
            log::F("type", PacketTypeText{static_cast<PacketType>(data[3])}), log::F("protocol_version", data[0]));
  for (;;) {
    if (::sendto(fd_, data.data(), data.size(), 0, addr.Raw(), addr.length) >= 0) return;
    int e = errno;
    if (e == EINTR || e == EAGAIN) continue;
    if (closed_.load()) return;
    if (!destinationError(e)) log::Fatal("gateway: write to udp error: " + errnoText(e));
    if (log::Enabled(log::Level::Error))
      log::Error("gateway: could not send udp packet: " + errnoText(e), log::F("addr", addr));
    return;
  }
}

Error Backend::handlePacket(const UDPAddr& addr, std::span<const uint8_t> data) {
  auto type = readPacketType(data);
  if (!type) return type.error();
  log::Info("gateway: received udp packet from gateway", log::F("addr", addr),
            log::F("type", PacketTypeText{*type}), log::F("protocol_version", data[0]));
  switch (*type) {
    case PacketType::PushData: return handlePushData(addr, data);
    case PacketType::PullData: return handlePullData(addr, data);
    case PacketType::TXACK: return handleTXACK(addr, data);
    default: return Error::WithDetail("gateway: unknown packet type: %s", String(*type));
  }
}

Error Backend::handlePushData(const UDPAddr& addr, std::span<const uint8_t> data) {
  PushDataPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;

  bool hasRecords = p.Payload.Stat.has_value() || !p.Payload.RXPK.empty();
  if (hasRecords) {
    // Reserve room among the pending deliveries before acknowledging: what
    // is acknowledged is kept until a consumer takes it.
    if (pendingDeliveries_.fetch_add(1) >= options_.pendingDeliveries) {
      pendingDeliveries_.fetch_sub(1);
      noteDropped();
      return {};
    }
  }
  sendAck(addr, PushACKPacket{p.ProtocolVersion, p.RandomToken}.MarshalBinary());
  if (!hasRecords) return {};

  struct Records {
    std::optional<gw::GatewayStatsPacket> stats;
    std::vector<gw::RXPacketBytes> frames;
  };
  auto records = std::make_shared<Records>();
  const lorawan::EUI64& mac = p.GatewayMAC;
  if (p.Payload.Stat) {
    records->stats = newGatewayStatsPacketFromStat(mac, *p.Payload.Stat, addr, registry_);
    log::Info("gateway: stat packet received", log::F("addr", addr), log::F("mac", mac));
  }
  // Every frame is handled on its own: a bad one is reported and must not
  // cost the good frames after it.
  for (const RXPK& rxpk : p.Payload.RXPK) {
    log::Info("gateway: rxpk packet received", log::F("addr", addr), log::F("mac", mac),
              log::F("data", rxpk.Data));
    auto frame = newRXPacketFromRXPK(mac, rxpk);
    if (!frame) {
      logHandleError(frame.error(), addr, data);
      continue;
    }
    if (frame->RXInfo.CRCStatus != 1) {
      if (log::Enabled(log::Level::Warning))
        log::Warning("gateway: invalid packet CRC: " + std::to_string(frame->RXInfo.CRCStatus),
                     log::F("addr", addr), log::F("mac", mac), log::F("data", rxpk.Data));
      logHandleError(errInvalidCRC, addr, data);
      continue;
    }
    records->frames.push_back(std::move(*frame));
  }
  if (!records->stats && records->frames.empty()) {
    pendingDeliveries_.fetch_sub(1);
    return {};
  }
  deliveryPool_->Submit([this, records] {
    if (records->stats) statsChan_.Put(std::move(*records->stats));
    for (auto& f : records->frames) rxChan_.Put(std::move(f));
    pendingDeliveries_.fetch_sub(1);
  });
  return {};
}

Error Backend::handlePullData(const UDPAddr& addr, std::span<const uint8_t> data) {
  PullDataPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;
  auto ack = PullACKPacket{p.ProtocolVersion, p.RandomToken}.MarshalBinary();
  lorawan::EUI64 mac{p.GatewayMAC};
  if (auto err = registry_.set(mac, Gateway{addr, clock_.Now(), p.ProtocolVersion})) return err;
  sendAck(addr, ack);
  return {};
}

Error Backend::handleTXACK(const UDPAddr&, std::span<const uint8_t> data) {
  TXACKPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;
  if (!p.Payload) {
    log::Info("gateway: tx ack received", log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken));
    return {};
  }
  const std::string& verdict = p.Payload->TXPKACK.Error;
  if (verdict == "NONE")
    log::Info("gateway: tx ack received", log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken),
              log::F("error", verdict));
  else
    log::Error("gateway: tx ack received", log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken),
               log::F("error", verdict));
  return {};
}

Error Backend::Send(const gw::TXPacketBytes& packet) {
  if (closed_.load()) return errBackendClosed;
  auto gw = registry_.get(packet.TXInfo.MAC);
  if (!gw) return gw.error();
  PullRespPacket resp{gw->protocolVersion, 0, PullRespPayload{newTXPKFromTXPacket(packet)}};
  auto bytes = resp.MarshalBinary();
  if (!bytes) return Error::Wrap("gateway: json marshall PullRespPacket error: %s", bytes.error());
  if (!queueSend(gw->addr, std::move(*bytes))) return errBackendClosed;
  return {};
}

Error Backend::sendPackets() {
  std::vector<SendQueue::Packet> batch;
  batch.reserve(sendBatch);
  mmsghdr msgs[sendBatch];
  iovec iov[sendBatch];
  for (;;) {
    batch.clear();
    if (!sendQueue_->TakeBatch(batch, sendBatch)) return {};
    size_t n = 0;
    // The datagrams of this batch that pass the header check, in order.
    SendQueue::Packet* out[sendBatch];
    for (auto& p : batch) {
      auto type = readPacketType(p.data);
      if (!type) {
        log::Error("gateway: unknown packet type", log::F("addr", p.addr), log::F("data_base64", log::Base64{p.data}));
        continue;
      }
      log::Info("gateway: sending udp packet to gateway", log::F("addr", p.addr),
                log::F("type", PacketTypeText{*type}), log::F("protocol_version", p.data[0]));
      iov[n] = {p.data.data(), p.data.size()};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(p.addr.Raw());
      msgs[n].msg_hdr.msg_namelen = p.addr.length;
      out[n] = &p;
      n++;
    }
    size_t done = 0;
    while (done < n) {
      int sent = sendmmsg(fd_, msgs + done, static_cast<unsigned>(n - done), 0);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent == 0) break;  // nothing taken and no reason given: drop the rest of the batch
      int e = errno;
      if (e == EINTR || e == EAGAIN) continue;
      if (closed_.load()) return {};
      if (!destinationError(e)) return Error::New("gateway: write to udp error: " + errnoText(e));
      // This one datagram cannot go out; the socket itself is fine.
      if (log::Enabled(log::Level::Error))
        log::Error("gateway: could not send udp packet: " + errnoText(e), log::F("addr", out[done]->addr));
      done++;
    }
  }
}

Error Backend::Close() {
  log::Info("gateway: closing gateway backend");
  closed_.store(true);
  sendQueue_->Close();
  // Wakes the read loop's pending receive; the descriptor itself is closed
  // only once no loop can use it any more, so that it is never reused
  // under them.
  Error err;
  if (::shutdown(fd_, SHUT_RD) != 0 && errno != ENOTCONN)
    err = Error::New("gateway: close udp socket: " + errnoText(errno));
  log::Info("gateway: handling last packets");
  if (readThread_.joinable()) readThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
  closeDone_.store(true);
  return err;
}

}  // namespace ferrowick::gateway
