#pragma once

// The TTN client component: discovery lookup, the router connection, one
// client per gateway and its uplink, status and downlink streams. No thread
// is started per stream or per gateway: the downlink streams run on gRPC's
// callback API, the uplink and status streams on a few completion queues
// drained by a few threads (send_stream.cpp and queue_gatherer.h say why),
// and the waits on the clock's timers.
//
// Streams open in the background and reopen after any failure, including a
// cancellation by the router (only their own Close ends them), waiting
// BackoffDelay(n) before attempt n; n returns to 0 once a stream has stayed
// up for 10 s or has delivered a downlink. A Subscribe that the router has
// not answered (its headers) within 30 s while the connection works is
// cancelled and reopens the same way. The waits are timers of the
// injected Clock, so tests move them with a FakeClock.
//
// This header pulls in gRPC; include it only where the router is talked to.

#include <grpcpp/grpcpp.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/thethingsnetwork/backoff.h"
#include "backend/thethingsnetwork/counters.h"
#include "common/mutex.h"
#include "backend/thethingsnetwork/queue_budget.h"
#include "common/clock.h"
#include "common/heartbeat.h"
#include "common/result.h"
#include "proto/discovery.grpc.pb.h"
#include "proto/router.grpc.pb.h"

namespace ferrowick::thethingsnetwork {

// The shortest interval between pings that a gRPC server accepts at its
// default enforcement (its GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS).
inline constexpr Duration kServerPingFloor = std::chrono::minutes(5);

// What every part of the client needs to know. The clock must outlive every
// object made with these options.
struct ClientOptions {
  Clock* clock = &SystemClock();
  // Roots (PEM) for TLS when an announcement brings no certificate.
  std::string rootCAs;
  JitterSource jitter = RandomJitter();
  // Failed connection attempts retried by a dial before it gives up.
  unsigned dialRetries = 100;
  // Real-time bound of one connection attempt of a dial.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(20);
  // A connection that leaves a keepalive ping, or data it was sent,
  // unanswered this long is taken for dead and its calls fail (gRPC sets it
  // as the socket's TCP_USER_TIMEOUT too). What a send stream wrote is kept
  // this long, plus kConfirmMargin, to be written again if the connection
  // dies meanwhile.
  Duration keepaliveTimeout = std::chrono::seconds(20);
  // Between keepalive pings on a connection that has calls. gRPC servers
  // take pings at most this often by default (more often, and they end the
  // connection with GOAWAY "too_many_pings"), so a shorter interval is for
  // a router known to allow it.
  Duration keepaliveTime = kServerPingFloor;
  // Dial without TLS (a trusted private network): set by the operator only;
  // an announcement with a certificate is still dialled with TLS.
  bool plaintext = false;
  // A dial, a discovery lookup and their waits end early once it is
  // requested (the process is being stopped).
  std::stop_token stop;
  // What a send stream keeps while the router cannot take its messages:
  // at most this many, none older than queueAge; beyond that the oldest go.
  size_t queueMessages = 1000;
  Duration queueAge = std::chrono::seconds(30);
  // What all send streams together may hold in queued messages (their
  // bytes and what keeping each one costs); shared, may be null.
  std::shared_ptr<QueueBudget> budget;
  // Counted into when set.
  std::shared_ptr<Counters> counters;
  // Told of messages a stream dropped (kind, gateway ID, number), on the
  // thread that dropped them; must not block. A send stream drops its oldest
  // queued messages to make room; a downlink stream drops a downlink that
  // finds its queue full. Nothing else counts or logs these drops.
  std::function<void(StreamKind, const std::string&, size_t)> onDrop;
  // Told of every stream failure (kind, gateway ID, gRPC's reason) under
  // the stream's lock; must not block. When set, the failure's own line
  // ("router: stream failed, reopening") is written at debug level only:
  // the owner reports failures in bulk.
  std::function<void(StreamKind, const std::string&, std::string_view)> onStreamFailure;
  // Where the client's own threads (the router connection's watcher, the
  // send streams' completion-queue threads) show their progress; none when
  // null.
  Heartbeats* heartbeats = nullptr;
};

inline const Error ErrStopped = Error::New("stopped");

// Where a service is: "host:port[,more addresses]" and, optionally, the PEM
// certificate that alone is to be trusted.
struct Announcement {
  std::string netAddress;
  std::string certificate;
};

inline const Error ErrCannotDial = Error::New("Can not dial this component");

// Routes gRPC's own log output into the process logger (at debug level, so
// that its connection noise stays off standard error) and turns off Abseil's
// lock-order tracking for the whole process. Idempotent.
void RouteGRPCLog();

// Dials the first address of the announcement and blocks until the channel
// is connected or the retries are used up. TLS with the host as server
// name, trusting the announcement's certificate alone if it has one, else
// options.rootCAs; only in that second case, and only to a loopback host, a
// server that answers with something other than TLS is dialled again in
// plaintext after the warning "Could not connect to gRPC server with TLS,
// reconnecting without it...". With options.plaintext and no certificate
// announced, the dial is plaintext from the start. Every failed attempt is logged at warning
// level with the address, the reason (a certificate that cannot be verified
// is named as such: expired, unknown issuer, name mismatch, ...) and the
// next back-off. Errors: ErrCannotDial for an empty address, ErrStopped once
// options.stop is requested, else "could not connect to %s: %s" with the
// last failure. With `plaintext`, says whether the channel it returns is
// plaintext (so that the next dial of a pool need not try TLS first).
Result<std::shared_ptr<grpc::Channel>> Dial(const Announcement& announcement,
                                            const ClientOptions& options,
                                            bool* plaintext = nullptr);

// Looks up a service's announcement. The metadata presents this process:
// "service-name", "id" (identity), "token" and "net-address" (empty).
class DiscoveryClient {
 public:
  static Result<std::unique_ptr<DiscoveryClient>> New(std::string_view address,
                                                      std::string_view serviceName,
                                                      std::string_view identity,
                                                      const ClientOptions& options);
  // Blocks until the reply, a 60 s deadline or a stop request of the
  // options it was made with (ErrStopped). Errors carry gRPC's text.
  Result<discovery::Announcement> Get(std::string_view serviceName, std::string_view id);
  void Close();

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<discovery::Discovery::Stub> stub_;
  std::string serviceName_, identity_;
  std::stop_token stop_;
};

class GatewayClient;

// Where one stream is and what it holds, for the operator's view; copied
// out under the stream's own lock, which a send holds only while it queues.
struct StreamLook {
  // The stream's state: "idle" (not opened yet: its client is held; or,
  // for a send stream, between a call moved off a connection and the next),
  // "opening", "open", "backing off" (failed, waiting to reopen), "closed";
  // a send stream also "connection lost": its call is open, but the
  // connection it was opened on is gone (or going), and the call is
  // half-closed at its next write, or at the next CancelIfStalled when it
  // holds messages unconfirmed or a new connection is up.
  const char* state = "idle";
  size_t queued = 0;  // waiting to be written (a send stream's write under way included) or taken
  std::optional<Duration> oldestAge;  // of the oldest of those, on the monotonic clock
  size_t unconfirmed = 0;  // written, kept in the resend window
  // Since the stream was made: writes completed, messages confirmed (none
  // for a downlink stream).
  uint64_t written = 0;
  uint64_t confirmed = 0;
};

// The streams' shared states; they live in send_stream.cpp and downlink_stream.cpp.
namespace internal {
class GatheredQueue;
class SendQueues;
struct StreamQueues;
class SendState;
class DownlinkState;
class DownlinkStateImpl;
}  // namespace internal

// A connection to the router (its own channel), shared by the gateway
// clients given it. After Close no stream opens or reopens on it; the
// channel itself goes once the last call on it has ended (calls still
// winding down keep it). A thread of its own watches the channel's state
// (and beats the options' heartbeat `name`), waking at least every quarter
// of a second; Close (or the destructor) ends it. The completion queues of
// its send streams and their threads (queue_gatherer.h), which beat the
// options' heartbeats "ttn-uplink-N" and "ttn-status-0", are `queues`,
// shared with the other connections of a pool, or its own when none are
// given; they end once the last connection holding them and its last call
// have gone, and the registry must outlive that call.
class RouterConn {
 public:
  RouterConn(std::shared_ptr<grpc::Channel> channel, ClientOptions options,
             std::shared_ptr<internal::StreamQueues> queues = nullptr,
             std::string name = "ttn-router-conn");
  ~RouterConn();
  void Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Whether the channel has a connection that works: false from the moment
  // it has lost one (found dead, reset, GOAWAY) until it has another.
  bool Up() const { return up_.load(std::memory_order_acquire); }
  // Counts the connections the channel has had: changes whenever one is
  // lost, so that what was written on an older one is known to have been
  // written on a connection that is gone. Odd while a connection is up.
  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }

  router::Router::Stub& Stub() { return *stub_; }
  grpc::Channel& Channel() { return *channel_; }
  // The client-streaming methods (Uplink, Status), for calls that write
  // messages serialized beforehand; valid as long as the connection.
  const grpc::internal::RpcMethod& Method(StreamKind kind) const {
    return kind == StreamKind::Uplink ? uplinkMethod_ : statusMethod_;
  }
  const ClientOptions& Options() const { return options_; }
  // Where a new send stream of `kind` takes its calls' events; in turn.
  internal::GatheredQueue* EventQueue(StreamKind kind);

 private:
  void watch(std::stop_token stop);
  void observe(grpc_connectivity_state state);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<router::Router::Stub> stub_;
  grpc::internal::RpcMethod uplinkMethod_, statusMethod_;
  ClientOptions options_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> up_{false};
  std::atomic<uint64_t> epoch_{0};
  std::shared_ptr<internal::StreamQueues> queues_;
  const std::string name_;
  std::jthread watcher_;  // last: it reads the fields above
};

// A client-streaming call to the router (uplink or status) with a queue
// bounded by ClientOptions (count, age, shared budget); messages wait there
// while the stream (re)opens and are written in order. Send never blocks
// and never fails: to make room the oldest queued messages are dropped and
// reported to ClientOptions::onDrop (never logged one by one). Writes go out
// in batches: every write but the last of what is queued carries the
// buffer hint, the last one flushes.
//
// The router acknowledges nothing, so a written message is kept until the
// connection it went out on has stayed up for the keepalive timeout (and a
// margin) after its write, or the router has answered the call's end; a
// call that ends otherwise (a failure, the router's own cancellation) has
// those messages written again first on the next one. A call whose
// connection leaves its ready state (lost, or drained by the router with a
// GOAWAY) is half-closed before its next write; if the router answers, the
// next call opens at once and waits for the connection that replaces the
// old one (the stall rule of CancelIfStalled bounds the wait), else the
// stream backs off as after any failure. CancelIfStalled half-closes an
// idle one likewise. Counters: uplinksWritten on every completed write, uplinksForwarded
// once confirmed, uplinksRepeated for each write again, uplinksUnconfirmed
// for those let go of (aged out, or to make room) before they were
// confirmed, a copy perhaps delivered (the status stream's likewise).
// Thread-safe.
template <class Msg>
class SendStream {
 public:
  ~SendStream();
  // False (the message is not taken) once the stream is closed. The message
  // is serialized on the calling thread and only its bytes are queued, so
  // that it is built, read and freed on one thread (the queue and the writes
  // run on others).
  bool Send(const Msg& msg);
  // Close waits for an attempt being set up, writes what is queued, ends
  // the call (at most a few seconds when the router does not answer) and
  // drops what is still queued.
  void Close();
  // Close in two steps, so that many streams can be closed within one grace
  // period: BeginClose never waits on the network, stops reopening and lets
  // the call write what is queued, then half-close; FinishClose waits until
  // `deadline` for the router to end the call, then cancels it, and returns
  // how many messages were still queued and so are thrown away (none of
  // them counted elsewhere).
  void BeginClose();
  size_t FinishClose(std::chrono::steady_clock::time_point deadline);
  // Called by the owner every few seconds: confirms what is due, and
  // cancels the call, so that the stream reopens, when its start, a write or
  // its half-close has been under way for longer than
  // ClientOptions::queueAge (true the first time it does so for a call). A
  // router that grants a stream no room, or a call that gRPC never
  // completes, would otherwise hold the gateway's messages for good. An idle
  // call on a connection since gone is half-closed (not a stall) when it
  // holds messages not yet confirmed or a new connection is up.
  bool CancelIfStalled();
  StreamLook Look() const;

 private:
  friend class GatewayClient;
  explicit SendStream(std::shared_ptr<internal::SendState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::SendState> state_;
};

using UplinkStream = SendStream<router::UplinkMessage>;
using StatusStream = SendStream<gateway::Status>;

// A queue of at most 10 downlinks filled by the downlink stream; a downlink
// that finds it full is dropped and told to ClientOptions::onDrop. Take and
// TryTake may be called from any thread; Notify (set before the stream
// opens) is called after each message is queued and once when the queue
// closes, on a gRPC thread: it must not block.
class DownlinkQueue {
 public:
  static constexpr size_t kCapacity = 10;

  // A message if one is queued; nothing otherwise.
  std::optional<router::DownlinkMessage> TryTake();
  // Blocks until a message is there or the queue is closed and empty.
  std::optional<router::DownlinkMessage> Take();
  bool Closed();
  // How many are queued, and since when the oldest is (none when empty).
  std::pair<size_t, std::optional<MonoTime>> Depth();

 private:
  friend class internal::DownlinkStateImpl;
  friend class GatewayClient;
  struct Queued {
    router::DownlinkMessage msg;
    MonoTime at;  // when it arrived
  };
  bool push(router::DownlinkMessage msg, MonoTime now);
  void close();

  Mutex mu_;
  std::deque<Queued> queue_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> notify_;  // set before the stream opens
};

// The server-streaming Subscribe call. Close never blocks: it closes the
// queue (what is queued can still be taken) and cancels the call; Wait
// blocks until the call has ended. Close may be called more than once.
class DownlinkStream {
 public:
  ~DownlinkStream();
  DownlinkQueue& Queue();
  void Close();
  void Wait();
  StreamLook Look() const;

 private:
  friend class GatewayClient;
  explicit DownlinkStream(std::shared_ptr<internal::DownlinkState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<internal::DownlinkState> state_;
};

// One gateway's client on the router connection: its ID and token go with
// every stream it opens, as metadata "id" and "token". SetToken takes effect
// for streams opened or reopened afterwards. A client made held opens no
// stream until Release: its streams queue meanwhile. Close ends every stream
// it opened. Thread-safe.
class GatewayClient : public std::enable_shared_from_this<GatewayClient> {
 public:
  GatewayClient(std::shared_ptr<RouterConn> conn, std::string id, std::string token,
                bool held = false);
  // Lets the streams of a held client open; idempotent.
  void Release();

  const std::string& ID() const { return id_; }
  void SetToken(std::string_view token);
  std::string Token();

  std::unique_ptr<UplinkStream> OpenUplink();
  std::unique_ptr<StatusStream> OpenStatus();
  // `notify` becomes the queue's Notify (see DownlinkQueue).
  std::unique_ptr<DownlinkStream> OpenDownlink(std::function<void()> notify);

  void Close();

  // Puts "id" and "token" on a call about to start (used by the streams).
  void addMetadata(grpc::ClientContext& ctx);

 private:
  // Keeps a new stream for Close and starts it, or closes it at once when
  // the client already is.
  template <class State, class Base>
  void adopt(const std::shared_ptr<State>& state, std::vector<std::weak_ptr<Base>> GatewayClient::*streams);
  // A new send stream of the connection's method for `kind`.
  template <class Msg>
  std::unique_ptr<SendStream<Msg>> openSend(const char* name, StreamKind kind);

  std::shared_ptr<RouterConn> conn_;
  const std::string id_;
  Mutex mu_;
  std::string token_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> heldStarts_ ABSL_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<internal::SendState>> sends_ ABSL_GUARDED_BY(mu_);
  std::vector<std::weak_ptr<internal::DownlinkState>> downs_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ferrowick::thethingsnetwork
