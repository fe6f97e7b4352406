#pragma once

// The gateway side of the bridge: the packet-forwarder protocol on one UDP
// address, shared by every gateway.
//
// Threads (fixed in number, whatever the traffic): one read loop per socket
// and one registry cleanup loop, each beating a heartbeat of its own
// ("gw-read-<n>", "gw-cleanup") every time round, idle rounds included.
// Downlinks leave from the caller of Send; there is no send loop. Several sockets share the address through
// SO_REUSEPORT; the kernel keeps each sender on one of them, so each
// gateway's datagrams are handled in order by one loop. Each loop runs its
// batches to completion (see socket_loop.h) through the Handler (see
// handler.h): acknowledgements leave from the loop itself, records go to
// bounded queues — frames in shards by gateway, statistics apart — whose
// room is checked before a datagram is acknowledged.
//
// Lifetime: NewBackend binds and starts everything; Close stops the read
// loops; the destructor (which calls Close if needed) also stops the
// cleanup loop and closes the record queues. The Backend must outlive every
// caller of its methods.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "api/gw/packet.h"
#include "api/gw/sides.h"
#include "common/batch_queue.h"
#include "common/clock.h"
#include "common/heartbeat.h"
#include "common/error.h"
#include "common/result.h"
#include "gateway/activity.h"
#include "gateway/admission.h"
#include "gateway/counters.h"
#include "gateway/drop_report.h"
#include "gateway/fair_share.h"
#include "gateway/handler.h"
#include "gateway/peer_log.h"
#include "gateway/record_queues.h"
#include "gateway/registry.h"
#include "gateway/udp_addr.h"

namespace ferrowick::gateway {

class SocketLoop;

// Returned by Send once Close has begun.
extern const Error errBackendClosed;

class Backend final : public gw::GatewaySide {
 public:
  struct Options {
    // Time source for the registry and the identity limits; must outlive the
    // backend.
    Clock* clock = &SystemClock();
    // Sockets on the address, one read loop each; 0 takes one per core, at
    // most 4; more than 64 are taken as 64.
    size_t sockets = 0;
    // Datagrams taken per recvmmsg.
    size_t readBatch = 64;
    // Frame queues (one consumer each keeps each gateway's order) and their
    // room; the statistics queue's room.
    size_t frameShards = 3;
    size_t frameQueue = 16384;
    size_t statsQueue = 4096;
    // Receive buffer asked of each socket; 0 keeps the default. The kernel
    // may grant less, which start-up logs as a warning.
    int receiveBuffer = 16 << 20;
    FairShare::Options fairShare;
    Admission::Options admission;
    // Turns the bind address into a socket address; tests keep names local.
    Resolver resolve = SystemResolve;
    // Told, from the loop's thread, when a read loop ends while not closing
    // (the socket failed). Empty: the failure is logged as fatal.
    std::function<void(const Error&)> onLoopFailure;
    // Where the backend's loops beat; must outlive the backend.
    Heartbeats* heartbeats = &ProcessHeartbeats();
  };

  // Resolves `bind` ("host:port", "[::1]:0", ":1700"), binds the sockets and
  // logs "gateway: starting gateway udp listener" with the bound address.
  // Errors: SplitHostPort's and the resolver's, "listen udp %s: <call>:
  // <system text>" (for example "listen udp 0.0.0.0:1700: bind: address
  // already in use").
  static Result<std::unique_ptr<Backend>> NewBackend(std::string_view bind, Callback onNew, Callback onDelete,
                                                     Options options);
  static Result<std::unique_ptr<Backend>> NewBackend(std::string_view bind, Callback onNew, Callback onDelete) {
    return NewBackend(bind, std::move(onNew), std::move(onDelete), Options{});
  }

  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Received frames with a correct CRC, by shard, and statistics records.
  // Closed by the destructor only.
  size_t FrameShards() override { return queues_.Shards(); }
  BatchQueue<gw::RXPacketBytes>& Frames(size_t shard) override { return queues_.Frames(shard); }
  BatchQueue<gw::GatewayStatsPacket>& Stats() override { return queues_.Stats(); }

  // Sends one downlink as PULL_RESP to the gateway's last pull address,
  // from the calling thread, on one of the sockets. A protocol-2 gateway
  // gets a token of its own per downlink, which its TX_ACK repeats.
  // Errors: errGatewayDoesNotExist, newTXPKFromTXPacket's refusals (a
  // downlink the forwarder would drop or alter; counted by reason and said
  // through the peer log as "gateway: downlink refused" with the gateway),
  // "gateway: json marshall PullRespPacket error: %s", "gateway: could not
  // send udp packet: %s", errBackendClosed. Any thread.
  Error Send(const gw::TXPacketBytes& packet) override;

  // The gateways admitted and not yet forgotten, as the operator sees them
  // (see activity.h). Any thread.
  std::vector<gw::GatewayUDPView> Gateways() override { return activity_.Views(); }
  std::optional<gw::GatewayUDPView> Gateway(const lorawan::EUI64& mac) override { return activity_.View(mac); }

  // Stops the read loops and waits for them. Returns the error of shutting
  // a socket down, if any. Call once, from any thread but the backend's own.
  Error Close() override;

  // The bound address (the real port when bound to port 0).
  const UDPAddr& LocalAddr() const { return local_; }
  size_t Sockets() const { return fds_.size(); }

  const gateway::Counters& Counters() const { return counters_; }

 private:
  Backend(std::vector<int> fds, UDPAddr local, Callback onNew, Callback onDelete, const Options& options);

  void start();
  void cleanupLoop(std::stop_token stop);

  const std::vector<int> fds_;
  const UDPAddr local_;
  const Options options_;
  Clock& clock_;
  Heartbeats& heartbeats_;
  gateway::Counters counters_;
  PeerLog peers_;
  Registry registry_;
  Admission admission_;
  Activity activity_;
  RecordQueues queues_;
  DropReport report_;
  Handler handler_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeDone_{false};
  std::atomic<uint16_t> nextToken_;
  std::atomic<size_t> nextSocket_{0};

  // Declared last: destroyed (joined) first, before what they use.
  std::vector<std::unique_ptr<SocketLoop>> loops_;
  std::vector<std::thread> readThreads_;
  std::unique_ptr<Heartbeat> cleanupBeat_;
  std::jthread cleanupThread_;
};

}  // namespace ferrowick::gateway
