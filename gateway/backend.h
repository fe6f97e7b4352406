#pragma once

// The gateway side of the bridge: one UDP socket shared by every packet
// forwarder.
//
// Threads (fixed in number, whatever the traffic): one read loop (sole
// reader of the socket), one send loop (downlinks), one registry cleanup
// loop, `workers` datagram handlers and `deliveryWorkers` threads that hand
// records over to the consumers of RXPacketChan and StatsChan.
//
// Per datagram: the read loop copies it and queues it for a handler without
// ever waiting. A handler decodes it, sends the PUSH_ACK / PULL_ACK itself
// and passes the records on to a delivery thread, which puts the statistics
// record and then the frames, in body order, on the hand-overs.
// A consumer that stalls therefore holds back only deliveries, never
// handlers or acknowledgements; when the backlogs are full, datagrams are
// dropped unanswered (see Options) with a rate-limited warning.
//
// Lifetime: NewBackend starts everything; Close stops the read and send
// loops; the destructor (which calls Close if needed) also stops the
// handlers, the delivery threads (closing RXPacketChan and StatsChan) and
// the cleanup loop. The Backend must outlive every caller of its methods.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "api/gw/packet.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/hand_off.h"
#include "common/result.h"
#include "common/worker_pool.h"
#include "gateway/datagram.h"
#include "gateway/registry.h"
#include "gateway/udp_addr.h"

namespace ferrowick::gateway {

class SendQueue;

// Returned by Send once Close has begun.
extern const Error errBackendClosed;

class Backend {
 public:
  struct Options {
    // Time source for the registry and the drop warning; must outlive the
    // backend.
    Clock* clock = &SystemClock();
    // Datagram handler threads.
    size_t workers = 4;
    // Threads putting records on RXPacketChan / StatsChan.
    size_t deliveryWorkers = 1;
    // Datagrams received and not yet fully handled. Beyond this the read
    // loop drops new datagrams, as a full kernel socket buffer would; with
    // `backlogBytes` this bounds the memory held for received datagrams.
    size_t backlog = 4096;
    size_t backlogBytes = 16u << 20;
    // PUSH_DATA datagrams whose records wait for a consumer. Beyond this a
    // new PUSH_DATA with records is dropped before it is acknowledged, so a
    // stalled consumer never makes the bridge acknowledge what it cannot
    // keep, and PULL_DATA / TX_ACK keep being handled.
    size_t pendingDeliveries = 4096;
    // Downlinks waiting for the send loop; Send waits when full.
    size_t sendQueue = 4096;
    // Receive buffer asked of the kernel (it may grant less); 0 keeps the
    // default. 16 MiB hold about half a second of 10,000 busy gateways.
    int receiveBuffer = 16 << 20;
  };

  // Resolves `bind` ("host:port", "[::1]:0", ":1700") and binds the socket.
  // Errors: "address %s: missing port in address", "lookup %s: <resolver
  // text>", "listen udp %s: <call>: <system text>" (for example
  // "listen udp 0.0.0.0:1700: bind: address already in use").
  static Result<std::unique_ptr<Backend>> NewBackend(std::string_view bind, Callback onNew,
                                                     Callback onDelete, Options options);
  static Result<std::unique_ptr<Backend>> NewBackend(std::string_view bind, Callback onNew,
                                                     Callback onDelete) {
    return NewBackend(bind, std::move(onNew), std::move(onDelete), Options{});
  }

  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Received frames with a correct CRC, and statistics records. Never closed
  // before the destructor.
  HandOff<gw::RXPacketBytes>& RXPacketChan() { return rxChan_; }
  HandOff<gw::GatewayStatsPacket>& StatsChan() { return statsChan_; }

  // Queues one downlink as PULL_RESP to the gateway's last pull address.
  // Errors: errGatewayDoesNotExist, "gateway: json marshall PullRespPacket
  // error: %s", errBackendClosed. Waits while the send queue is full. Any
  // thread.
  Error Send(const gw::TXPacketBytes& packet);

  // Stops the read and send loops and waits for them; datagrams still queued
  // for sending are dropped. Returns the error of closing the socket, if
  // any. Call once, from any thread but the backend's own.
  Error Close();

  // The bound address (the real port when bound to port 0).
  const UDPAddr& LocalAddr() const { return local_; }

 private:
  Backend(int fd, UDPAddr local, Callback onNew, Callback onDelete, const Options& options);

  void start();
  Error readPackets();
  Error sendPackets();
  void cleanupLoop(std::stop_token stop);

  Error handlePacket(const UDPAddr& addr, std::span<const uint8_t> data);
  Error handlePushData(const UDPAddr& addr, std::span<const uint8_t> data);
  Error handlePullData(const UDPAddr& addr, std::span<const uint8_t> data);
  Error handleTXACK(const UDPAddr& addr, std::span<const uint8_t> data);

  void logHandleError(const Error& err, const UDPAddr& addr, std::span<const uint8_t> data);
  void noteDropped();
  bool queueSend(const UDPAddr& addr, std::vector<uint8_t> data);
  void sendAck(const UDPAddr& addr, const std::vector<uint8_t>& data);

  const int fd_;
  const UDPAddr local_;
  const Options options_;
  Clock& clock_;
  Registry registry_;
  HandOff<gw::RXPacketBytes> rxChan_;
  HandOff<gw::GatewayStatsPacket> statsChan_;
  std::unique_ptr<SendQueue> sendQueue_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeDone_{false};

  // Admission counters of the two backlogs (atomic, no lock).
  std::atomic<size_t> backlogCount_{0};
  std::atomic<size_t> backlogBytes_{0};
  std::atomic<size_t> pendingDeliveries_{0};

  std::mutex dropMu_;
  uint64_t dropped_ = 0;                 // guarded by dropMu_; not yet reported
  std::optional<TimePoint> lastDropLog_;  // guarded by dropMu_

  // Declared last: destroyed (joined) first, before what their tasks use.
  std::unique_ptr<WorkerPool> deliveryPool_;
  std::unique_ptr<WorkerPool> handlerPool_;
  std::thread readThread_;
  std::thread sendThread_;
  std::jthread cleanupThread_;
};

}  // namespace ferrowick::gateway
