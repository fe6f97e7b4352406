#include "gateway/socket_loop.h"

#include <linux/errqueue.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/utf8.h"
#include "gateway/datagram.h"
#include "gateway/packet_type.h"
#include "gateway/socket_errors.h"

namespace ferrowick::gateway {

namespace {

// The largest UDP payload over IPv4.
constexpr size_t maxDatagram = 65507;
// How often a busy loop reads its error queue and offers its drop figures.
constexpr auto tick = std::chrono::milliseconds(20);
// The longest an idle loop waits in its receive: a few wake-ups a second,
// nothing measurable.
constexpr Duration idleWake = std::chrono::milliseconds(200);
// Acknowledgements sent with one sendmmsg at the latest.
constexpr size_t replyBatch = 16;

bool portUnreachable(const sock_extended_err& e) {
  if (e.ee_origin == SO_EE_ORIGIN_ICMP) return e.ee_type == 3 && e.ee_code == 3;
  if (e.ee_origin == SO_EE_ORIGIN_ICMP6) return e.ee_type == 1 && e.ee_code == 4;
  return false;
}

}  // namespace

SocketLoop::SocketLoop(int fd, size_t batch, FairShare::Options share, Handler& handler, RecordQueues& queues,
                       Registry& registry, DropReport& report, PeerLog& peers, std::unique_ptr<Heartbeat> beat)
    : fd_(fd),
      batch_(batch ? batch : 1),
      share_(share),
      handler_(handler),
      queues_(queues),
      registry_(registry),
      report_(report),
      peers_(peers),
      beat_(std::move(beat)),
      buffers_(new uint8_t[batch_ * maxDatagram]),
      from_(batch_) {
  out_.records.frames.resize(queues_.Shards());
  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(std::min(idleWake, beat_->WaitBound()));
  timeval tv{static_cast<time_t>(wait.count() / 1'000'000), static_cast<suseconds_t>(wait.count() % 1'000'000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // zero would mean no time-out at all
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Error SocketLoop::Run(const std::atomic<bool>& closed) {
  std::vector<mmsghdr> msgs(batch_);
  std::vector<iovec> iov(batch_);
  for (;;) {
    beat_->Beat();
    for (size_t i = 0; i < batch_; i++) {
      iov[i] = {buffers_.get() + i * maxDatagram, maxDatagram};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from_[i].storage;
      msgs[i].msg_hdr.msg_namelen = sizeof from_[i].storage;
    }
    int n = recvmmsg(fd_, msgs.data(), static_cast<unsigned>(batch_), MSG_WAITFORONE, nullptr);
    if (closed.load()) return {};
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Idle for the receive time-out: what is due still gets done.
        idleTick(std::chrono::steady_clock::now());
        continue;
      }
      if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) readErrorQueue();
      if (transientReceiveError(e)) continue;
      return Error::New("gateway: read from udp error: " + errnoText(e));
    }
    if (n == 0) continue;  // the read side was shut down: `closed` follows
    for (int i = 0; i < n; i++) from_[static_cast<size_t>(i)].length = msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen;
    auto now = std::chrono::steady_clock::now();
    FairShare::Queue queue;
    if (share_.Full(static_cast<size_t>(n), batch_)) queue = readQueue();
    share_.StartBatch(now, static_cast<size_t>(n), batch_, queue);
    for (int i = 0; i < n; i++) {
      size_t k = static_cast<size_t>(i);
      const UDPAddr& from = from_[k];
      const uint8_t* bytes = buffers_.get() + k * maxDatagram;
      const bool keepalive =
          msgs[k].msg_len >= 4 && bytes[3] == static_cast<uint8_t>(PacketType::PullData);
      std::span<const uint8_t> data(bytes, msgs[k].msg_len);
      if (!share_.Admit(from, keepalive) &&
          !(keepalive && share_.AdmitNeededKeepalive([&] { return neededKeepalive(data); }))) {
        handler_.Counters().datagramsDropped[DropReason::FairShare].Add();
        continue;
      }
      if (Error err = handler_.Handle(from, data, out_)) logRefused(err, from, data);
      // A full batch takes a while to handle: its first acknowledgements
      // leave early instead of waiting for the last datagram.
      if (out_.replies.size() >= replyBatch)
        if (Error err = sendReplies()) return err;
    }
    if (Error err = sendReplies()) return err;
    queues_.Flush(out_.records);
    // This batch's log lines leave now, not up to 10 ms later.
    log::Flush();
    if (now - lastTick_ >= tick) idleTick(now);
  }
}

bool SocketLoop::neededKeepalive(std::span<const uint8_t> data) const {
  // The handler checks the rest.
  auto mac = GatewayMACOf(data);
  return mac && registry_.needsKeepalive(*mac);
}

FairShare::Queue SocketLoop::readQueue() const {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
      len <= SK_MEMINFO_DROPS * sizeof info[0])
    return {};
  return {info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_RCVBUF], info[SK_MEMINFO_DROPS]};
}

void SocketLoop::idleTick(std::chrono::steady_clock::time_point now) {
  lastTick_ = now;
  readErrorQueue();
  auto [busiest, refused] = share_.TakeBusiest();
  report_.Offer(now, busiest, refused);
  peers_.Tick();
}

void SocketLoop::logRefused(const Error& err, const UDPAddr& from, std::span<const uint8_t> data) {
  // Counted, not logged: the drop report carries them.
  if (err == errNewGatewayLimit || err == errBacklog) return;
  if (!log::Enabled(log::Level::Error)) return;
  // A datagram whose header names a gateway is that gateway's; one that
  // does not, its sender's.
  PeerSource source = PeerSource::Address(from);
  if (auto type = data.size() >= 4 ? data[3] : 0xFF;
      type == static_cast<uint8_t>(PacketType::PushData) || type == static_cast<uint8_t>(PacketType::PullData) ||
      type == static_cast<uint8_t>(PacketType::TXACK))
    if (auto mac = GatewayMACOf(data); mac && (data[0] == 1 || data[0] == 2)) source = PeerSource::Gateway(*mac);
  bool first = peers_.Note(PeerEvent::DatagramRefused, source, err.Text());
  if (!first && !log::Enabled(log::Level::Debug)) return;
  log::Level level = first ? log::Level::Error : log::Level::Debug;
  std::string msg = "gateway: could not handle packet: " + BoundedText(err.Text(), peerTextShown);
  auto shown = ShownBytes(data);
  if (shown.size() < data.size())
    log::Write(level, msg,
               std::array{log::F("addr", from), log::F("data_base64", log::Base64{shown}), log::F("size", data.size())});
  else
    log::Write(level, msg, std::array{log::F("addr", from), log::F("data_base64", log::Base64{shown})});
}

Error SocketLoop::sendReplies() {
  auto& replies = out_.replies;
  size_t n = replies.size();
  auto& msgs = sendMsgs_;
  auto& iov = sendIov_;
  msgs.assign(n, mmsghdr{});
  iov.resize(n);
  for (size_t i = 0; i < n; i++) {
    iov[i] = {replies[i].data.data(), replies[i].data.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(replies[i].addr.Raw());
    msgs[i].msg_hdr.msg_namelen = replies[i].addr.length;
  }
  size_t done = 0;
  bool retried = false;
  while (done < n) {
    int sent = sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), 0);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      retried = false;
      continue;
    }
    if (sent == 0) break;
    int e = errno;
    if (e == EINTR || e == EAGAIN) continue;
    if (!destinationError(e)) {
      replies.clear();
      return Error::New("gateway: write to udp error: " + errnoText(e));
    }
    // "Connection refused" on an unconnected socket is the report of an
    // earlier send (a gateway gone away), not about this datagram, which is
    // then sent again once the report has been read.
    if (e == ECONNREFUSED && !retried) {
      readErrorQueue();
      retried = true;
      continue;
    }
    if (log::Enabled(log::Level::Error))
      log::Error("gateway: could not send udp packet: " + errnoText(e), log::F("addr", replies[done].addr));
    done++;
    retried = false;
  }
  replies.clear();
  return {};
}

void SocketLoop::readErrorQueue() {
  for (;;) {
    UDPAddr to;
    alignas(cmsghdr) char control[512];
    char sink[1];
    iovec iov{sink, sizeof sink};
    msghdr msg{};
    msg.msg_name = &to.storage;
    msg.msg_namelen = sizeof to.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    to.length = msg.msg_namelen;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      bool recvErr = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                     (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
      if (!recvErr) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      if (!portUnreachable(e)) continue;
      (void)registry_.forgetAddress(to);
    }
  }
}

}  // namespace ferrowick::gateway
