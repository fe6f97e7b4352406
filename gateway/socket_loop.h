#pragma once

// One socket's read loop, run to completion: take a batch of datagrams with
// one recvmmsg (after a full one, read the receive queue's fill for the fair
// share), give each address its fair share, hand what is admitted to
// the handler, send every acknowledgement of the batch with one sendmmsg and
// hand the batch's records to the record queues in one go. No other thread
// is woken per datagram.
//
// A keep-alive that the fair share refuses is handled all the same when
// the registry says its gateway needs it (see Registry::needsKeepalive),
// within the fair share's room for such.
//
// The socket reports "port unreachable" for earlier sends on its error
// queue (IP_RECVERR); the loop reads it and has the registry forget the
// gateway whose downlink address it was, so that no more downlinks go to a
// gateway that has moved away (for instance to another bridge).
//
// The loop beats its heartbeat every time round, and gives the socket a
// receive time-out (a fraction of a second, within the heartbeat's wait
// bound): an idle loop wakes by it to beat, report drops and read the error
// queue.
//
// Run returns no error once `closed` is set and the socket's read side shut
// down; any other end is a socket failure, returned to the owner.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/heartbeat.h"
#include "gateway/counters.h"
#include "gateway/drop_report.h"
#include "gateway/fair_share.h"
#include "gateway/handler.h"
#include "gateway/peer_log.h"
#include "gateway/record_queues.h"
#include "gateway/registry.h"

namespace ferrowick::gateway {

class SocketLoop {
 public:
  // Everything given must outlive the loop; `fd` is not closed by it. Sets
  // the socket's receive time-out. `beat` is beaten from Run's thread only.
  SocketLoop(int fd, size_t batch, FairShare::Options share, Handler& handler, RecordQueues& queues,
             Registry& registry, DropReport& report, PeerLog& peers, std::unique_ptr<Heartbeat> beat);

  Error Run(const std::atomic<bool>& closed);

 private:
  // Whether the gateway of the keep-alive `data` needs it.
  bool neededKeepalive(std::span<const uint8_t> data) const;
  Error sendReplies();
  void readErrorQueue();
  // The receive queue's state, for the fair share after a full batch (one
  // system call); unknown (size 0) where the kernel does not tell.
  FairShare::Queue readQueue() const;
  void idleTick(std::chrono::steady_clock::time_point now);
  // A refused datagram's line, through the peer log.
  void logRefused(const Error& err, const UDPAddr& from, std::span<const uint8_t> data);

  const int fd_;
  const size_t batch_;
  FairShare share_;
  Handler& handler_;
  RecordQueues& queues_;
  Registry& registry_;
  DropReport& report_;
  PeerLog& peers_;
  const std::unique_ptr<Heartbeat> beat_;
  Handler::Output out_;
  // Left uninitialised: the kernel touches only the pages datagrams fill.
  std::unique_ptr<uint8_t[]> buffers_;
  std::vector<UDPAddr> from_;
  std::vector<mmsghdr> sendMsgs_;
  std::vector<iovec> sendIov_;
  std::chrono::steady_clock::time_point lastTick_{};
};

}  // namespace ferrowick::gateway
