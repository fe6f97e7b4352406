#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/thethingsnetwork/client.h"
#include "common/check.h"
#include "backend/thethingsnetwork/queue_gatherer.h"
#include "backend/thethingsnetwork/send_queue.h"
#include "backend/thethingsnetwork/stream_cycle.h"
#include "backend/thethingsnetwork/stream_state.h"

namespace ferrowick::thethingsnetwork::internal {

// A message serialized once by its sender, into a single slice that the
// queue, the call and gRPC's send buffer share by reference. A
// grpc::ByteBuffer per queued message would hold a buffer of its own (about
// 300 bytes, with its table of inline slices) that Write copies, and that is
// freed cold, long after, on another thread.
struct Serialized {
  grpc::Slice bytes;
};

}  // namespace ferrowick::thethingsnetwork::internal

// What gRPC's writer asks of a message type: the send buffer made over the
// slice, sharing it.
template <>
class grpc::SerializationTraits<ferrowick::thethingsnetwork::internal::Serialized> {
 public:
  static grpc::Status Serialize(const ferrowick::thethingsnetwork::internal::Serialized& m,
                                grpc::ByteBuffer* buffer, bool* own) {
    grpc::ByteBuffer b(&m.bytes, 1);
    buffer->Swap(&b);
    *own = true;
    return grpc::Status::OK;
  }
};

namespace ferrowick::thethingsnetwork {

namespace internal {

// gRPC's callback API puts every call of the process on one completion
// queue, and Debian's libgrpc is built with the checks that search a queue's
// list of outstanding operations on every event. With three streams per
// gateway that list is tens of thousands long, and the search came to cost
// more than everything else a message needs (about 36k uplinks/s at 10,000
// gateways). The send streams therefore use the async API on queues of their
// own, and keep nothing outstanding there but the operation under way (see
// SendCall), so the lists stay a few entries long however many gateways
// there are. Writes in flight are outstanding too, and while the router
// holds back (flow control) there are thousands of them: on 4 queues at
// 20,000 gateways the search was again the largest single cost. The uplink
// streams therefore spread over 16 queues gathered by 4 threads
// (RouterConn, queue_gatherer.h).

// What a queued message holds beyond its serialized bytes: the slice's
// header and the queue's entry; with gRPC 1.51, 83 bytes on jemalloc and 80
// on glibc's allocator for a 66-byte message. Charged to the shared budget
// with the bytes, so that the budget bounds the memory, not the payload.
constexpr int64_t kHeldPerMessage = 100;

// Writes in a row that a stream gives the buffer hint; the next one
// flushes. Under a backlog on every stream, hinted writes alone would leave
// the connection's data unsent until gRPC ran out of other work.
constexpr uint32_t kHintedInARow = 8;

template <class Msg>
class SendStateT;

enum class SendOp { start, write, writesDone, finish };

// One attempt of a send stream. Its fields other than the gRPC objects are
// guarded by the state's mutex.
//
// The router's answer (Finish) is asked for only once the call is over from
// this side: after a failed start or write, or after the half-close. Asked
// for at the start, it would stay outstanding on the queue for the life of
// the stream. A call that the router ends while the gateway is silent is
// therefore noticed by the next write, which fails. A call whose connection
// has left its ready state is retired (CheckCall says why and how) before
// its next write, or by the tick when it holds something unconfirmed or a
// new connection is up: either the router answers the half-close, which
// confirms the call's window, and the next call starts at once on the new
// connection, or the call fails, and what it had not confirmed goes first on
// the reopened stream. Its answer is outstanding only until the router
// gives it, at most the queue's age (the tick's stall rule).
template <class Msg>
class SendCall {
 public:
  class Op final : public AsyncOp {
   public:
    void done(bool ok) override {
      // The event may end the call and with it the last hold on the state.
      auto state = call->state;
      state->onEvent(call, kind, ok);
    }
    SendCall* call = nullptr;
    SendOp kind = SendOp::start;
  };

  explicit SendCall(std::shared_ptr<SendStateT<Msg>> s) : state(std::move(s)) {
    for (int k = 0; k < 4; k++) {
      ops[k].call = this;
      ops[k].kind = static_cast<SendOp>(k);
    }
  }
  void* tag(SendOp kind) { return &ops[static_cast<int>(kind)]; }
  bool busy() const { return Busy(phase); }

  std::shared_ptr<SendStateT<Msg>> state;
  std::shared_ptr<SendCall> self;  // kept while operations are outstanding
  grpc::ClientContext ctx;
  google::protobuf::Empty resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncWriter<Serialized>> writer;
  std::optional<SendQueue<grpc::Slice>::Message> current;  // the message being written
  Serialized wire;          // its bytes as gRPC's writer takes them
  MonoTime busySince{};     // when the operation in flight was issued
  uint64_t gen = 0;
  uint64_t epoch = 0;       // the connection it started on
  int pending = 0;          // operations whose events are still to come
  CallPhase phase = CallPhase::Starting;
  bool halfClosed = false;  // it went over by our half-close, not a failure
  bool retiring = false;    // half-closed to move off a connection going away
  bool cancelled = false;   // cancelled by the tick, once
  uint32_t hinted = 0;      // writes in a row given the buffer hint
  Op ops[4];
};

// kConfirmMargin: a connection lost within the keepalive timeout of a write
// is seen by the connection's watcher within this much more.
inline constexpr Duration kConfirmMargin = std::chrono::seconds(2);

template <class Msg>
class SendStateT final : public SendState {
 public:
  using Call = SendCall<Msg>;
  using Queue = SendQueue<grpc::Slice>;

  SendStateT(std::shared_ptr<RouterConn> conn, std::weak_ptr<GatewayClient> client,
             std::string id, const char* name, StreamKind kind,
             const grpc::internal::RpcMethod& method)
      : conn_(std::move(conn)),
        client_(std::move(client)),
        id_(std::move(id)),
        name_(name),
        kind_(kind),
        method_(method),
        events_(conn_->EventQueue(kind)),
        queue_(limitsOf(conn_->Options())),
        cycle_(conn_->Options(), kind, name_, id_) {}

  static SendQueueLimits limitsOf(const ClientOptions& o) {
    return {o.queueMessages, o.queueAge, o.keepaliveTimeout + kConfirmMargin, o.budget};
  }

  StreamLook look() override {
    MutexLock lock(&mu_);
    StreamLook l;
    l.state = StateName(cycle_.state());
    const Call* c = call_ ? call_.get() : closing_.get();
    if (c && cycle_.state() == StreamCycle::State::Open && ConnectionGone(c->epoch, conn_->Epoch()))
      l.state = "connection lost";
    l.queued = queue_.Queued();
    std::optional<MonoTime> oldest = queue_.OldestQueued();
    if (c && c->current) {
      l.queued++;
      oldest = c->current->at;  // taken from the front: older than what waits
    }
    if (oldest) l.oldestAge = conn_->Options().clock->Monotonic() - *oldest;
    l.unconfirmed = queue_.InWindow();
    l.written = queue_.WriteCount();
    l.confirmed = queue_.ConfirmCount();
    return l;
  }

  void startAttempt() override {
    std::shared_ptr<Call> c;
    {
      MutexLock lock(&mu_);
      if (cycle_.closed()) return;
      if (conn_->Closed()) {
        cycle_.Stop();
        return;
      }
      starting_ = true;
      c = std::make_shared<Call>(std::static_pointer_cast<SendStateT>(shared_from_this()));
      c->self = c;
      c->gen = cycle_.Begin();
      c->pending = 1;  // the start
      c->busySince = conn_->Options().clock->Monotonic();
      call_ = c;
      // After a call moved off a connection the router drains, the next
      // waits for the connection that replaces it: a router that restarts
      // is back within seconds, and failing at once would add the back-off
      // to every uplink's delay. A start that never completes meets the
      // stall rule.
      if (afterRetired_) c->ctx.set_wait_for_ready(true);
      afterRetired_ = false;
    }
    if (auto client = client_.lock()) client->addMetadata(c->ctx);
    // As the generated stub makes its writers, but over bytes: the messages
    // were serialized by their senders.
    c->writer.reset(grpc::internal::ClientAsyncWriterFactory<Serialized>::Create(
        &conn_->Channel(), events_->cq(), method_, &c->ctx, &c->resp, false, nullptr));
    events_->Begin();
    c->writer->StartCall(c->tag(SendOp::start));
    {
      MutexLock lock(&mu_);
      starting_ = false;
      if (!cycle_.closed()) {
        std::weak_ptr<SendState> weak = weak_from_this();
        uint64_t gen = c->gen;
        cycle_.WatchHealth([weak, gen] {
          if (auto s = weak.lock()) static_cast<SendStateT*>(s.get())->onHealthy(gen);
        });
      }
    }
    kick();
  }

  bool send(const Msg& msg) {
    const ClientOptions& o = conn_->Options();
    std::shared_ptr<Call> c;
    Next next;
    const size_t length = msg.ByteSizeLong();
    if (length > static_cast<size_t>(INT_MAX)) {
      // Beyond protobuf's 2 GB: it cannot be serialized.
      if (o.onDrop) o.onDrop(kind_, id_, 1);
      return true;
    }
    grpc::Slice bytes(length);
    msg.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(bytes.begin()));
    {
      MutexLock lock(&mu_);
      if (cycle_.closed()) return false;
      MonoTime now = o.clock->Monotonic();
      const uint64_t epoch = conn_->Epoch();
      next.tally = queue_.Confirm(now, epoch);
      next.tally += queue_.Push(std::move(bytes), static_cast<int64_t>(length) + kHeldPerMessage,
                                now, epoch);
      // Started here rather than by kick: one lock per message, not two.
      if (call_) {
        c = call_;
        advance(*c, next);
      }
    }
    report(next);
    if (c) perform(*c, next);
    return true;
  }

  // Stops the stream without waiting: no reopening; what is queued goes on
  // being written, then a half-close so that the router has everything
  // written before the call ends. Without a call, what is queued waits for
  // finishClose to count it.
  void beginClose() override {
    std::shared_ptr<Call> c;
    Next next;
    {
      MutexLock lock(&mu_);
      if (cycle_.closed()) return;
      cycle_.Stop();
      mu_.Await([this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !starting_; });
      c = call_;
      if (!c) return;
      closing_ = c;
      advance(*c, next);
    }
    report(next);
    perform(*c, next);
  }

  // Waits until `deadline` for the call to end by itself, then cancels it;
  // what is then still held is discarded and counted.
  size_t finishClose(std::chrono::steady_clock::time_point deadline) override {
    Next next;
    std::shared_ptr<Call> c;
    bool ended = true;
    {
      MutexLock lock(&mu_);
      c = std::move(closing_);
      if (c) ended = mu_.AwaitUntil(deadline, [&c] { return c->phase == CallPhase::Finished; });
    }
    if (!ended) c->ctx.TryCancel();
    {
      MutexLock lock(&mu_);
      if (c) mu_.Await([&c] { return c->phase == CallPhase::Finished; });
      next.tally = queue_.Discard(conn_->Epoch());
    }
    const size_t discarded = next.tally.dropped + next.tally.unconfirmed;
    next.tally.dropped = next.tally.unconfirmed = 0;
    report(next);
    return discarded;
  }

  // By the time everything queued behind the operation in flight has aged
  // out, the call is of no more use. A write that the router's flow control
  // holds back that long is as stuck as a start that gRPC never completes
  // (seen for a call started just as the router went away). The cancel
  // fails the operation, and what the call had not confirmed goes first on
  // the next one. An idle call on a connection since gone would be found
  // only by the next write, and what it had not confirmed would age
  // meanwhile: it is retired (not counted as a stall). Confirms what is due.
  bool cancelIfStalled() override {
    std::shared_ptr<Call> c;
    Next next;
    bool cancel = false;
    {
      MutexLock lock(&mu_);
      const ClientOptions& o = conn_->Options();
      const MonoTime now = o.clock->Monotonic();
      const uint64_t epoch = conn_->Epoch();
      next.tally = queue_.Confirm(now, epoch);
      if (!cycle_.closed() && !starting_ && call_ && !call_->cancelled) {
        Call& cur = *call_;
        switch (CheckCall(cur.phase, cur.retiring, cur.busySince, cur.epoch, now, epoch, conn_->Up(),
                          o.queueAge, queue_.InWindow() > 0)) {
          case CallVerdict::Stalled:
            cancel = true;
            cur.cancelled = true;
            c = call_;
            break;
          case CallVerdict::Retire:
            retire(cur, now, next);
            c = call_;
            break;
          case CallVerdict::Fine:
            break;
        }
      }
    }
    report(next);
    if (c) {
      if (cancel) c->ctx.TryCancel();
      perform(*c, next);
    }
    return cancel;
  }

  void onEvent(Call* c, SendOp kind, bool ok) {
    std::shared_ptr<Call> ended;  // let go of after the lock
    Next next;
    {
      MutexLock lock(&mu_);
      const MonoTime now = conn_->Options().clock->Monotonic();
      const uint64_t epoch = conn_->Epoch();
      c->pending--;
      switch (kind) {
        case SendOp::start:
          c->phase = ok ? CallPhase::Idle : CallPhase::Over;
          if (ok) {
            c->epoch = epoch;
            cycle_.Opened(c->gen);
          }
          break;
        case SendOp::write:
          c->phase = ok ? CallPhase::Idle : CallPhase::Over;
          c->wire.bytes = grpc::Slice();
          if (ok) {
            next.written = true;
            queue_.Written(std::move(*c->current), now, epoch);
          } else {
            // The call broke under this message; it goes first on the next
            // one, with what the call had not confirmed before it, still
            // holding its share of the budget and aging from when it was
            // handed in: a router that breaks every call must not keep it
            // young for good.
            queue_.Failed(std::move(c->current));
          }
          c->current.reset();
          break;
        case SendOp::writesDone:
          c->phase = CallPhase::Over;
          c->halfClosed = true;
          break;
        case SendOp::finish:
          c->phase = CallPhase::Finished;
          onFinish(*c, next);
          break;
      }
      next.tally += queue_.Confirm(now, epoch);
      advance(*c, next);
      if (c->pending == 0 && c->phase == CallPhase::Finished) ended = std::move(c->self);
    }
    report(next);
    perform(*c, next);
    if (next.reopen) startAttempt();
  }

 private:
  struct Next {
    enum { nothing, write, halfClose, finish } what = nothing;
    bool more = false;
    bool written = false;   // a write completed
    bool repeated = false;  // the write issued is of a message written before
    bool reopen = false;    // a retired call ended cleanly: the next one starts now
    SendQueueTally tally;  // to count and report once the lock is let go of
  };

  // What the call does next, if it is idle: the next queued message, or
  // the half-close once the stream is closing. Claims the call for it.
  void advance(Call& c, Next& next) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (starting_ || c.busy()) return;
    // One operation under way at a time, besides the router's answer.
    FERROWICK_CHECK(c.pending <= 1, "a send call has at most one operation in flight");
    if (c.phase == CallPhase::Over) {
      // Only the router's answer is left to ask for, once.
      c.phase = CallPhase::Finishing;
      c.pending++;
      next.what = Next::finish;
      return;
    }
    if (c.phase != CallPhase::Idle) return;
    const bool closing = cycle_.closed();
    if (closing ? closing_.get() != &c && call_.get() != &c : call_.get() != &c) return;
    const MonoTime now = conn_->Options().clock->Monotonic();
    // Written into a connection that is going away, a message would be as
    // good as lost if the router then went with it.
    if (!closing && !queue_.Empty() && ConnectionGone(c.epoch, conn_->Epoch())) {
      retire(c, now, next);
      return;
    }
    // What waited beyond its age while the stream was down goes here at the
    // latest, not only when a newer message arrives: a gateway that fell
    // silent must not have minutes-old uplinks delivered on reopening.
    c.current = queue_.Next(now, next.tally);
    if (!c.current) {
      if (!closing) return;
      c.phase = CallPhase::HalfClosing;
      c.pending++;
      next.what = Next::halfClose;
      return;
    }
    c.wire.bytes = c.current->bytes;  // one more reference, for the writer
    if (c.current->repeat) next.repeated = true;
    c.phase = CallPhase::Writing;
    c.busySince = now;
    c.pending++;
    next.what = Next::write;
    next.more = !queue_.Empty() && c.hinted < kHintedInARow;
    c.hinted = next.more ? c.hinted + 1 : 0;
  }

  // Half-closes an idle call to move off its connection (see CheckCall).
  void retire(Call& c, MonoTime now, Next& next) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    FERROWICK_CHECK(c.phase == CallPhase::Idle, "only an idle call is retired");
    c.retiring = true;
    c.phase = CallPhase::HalfClosing;
    c.busySince = now;
    c.pending++;
    next.what = Next::halfClose;
  }

  // Counts and reports what the last step did. Called without mu_ held.
  void report(const Next& next) {
    const ClientOptions& o = conn_->Options();
    if (Counters* n = o.counters.get()) {
      const bool up = kind_ == StreamKind::Uplink;
      if (next.written) (up ? n->uplinksWritten : n->statusWritten).Add();
      if (next.repeated) (up ? n->uplinksRepeated : n->statusRepeated).Add();
      if (next.tally.confirmed) (up ? n->uplinksForwarded : n->statusForwarded).Add(next.tally.confirmed);
      if (next.tally.unconfirmed)
        (up ? n->uplinksUnconfirmed : n->statusUnconfirmed).Add(next.tally.unconfirmed);
    }
    if (next.tally.dropped && o.onDrop) o.onDrop(kind_, id_, next.tally.dropped);
  }

  // Called without mu_ held.
  void perform(Call& c, const Next& next) {
    if (next.what == Next::write) {
      grpc::WriteOptions opts;
      // Lets a burst go out in fewer frames; the last one of it flushes.
      // A hinted write completes at once, so a stream with a backlog hands
      // gRPC its next message at once too, and gRPC writes to the socket
      // only once its connection has no other work queued: with every write
      // hinted under a lasting backlog, the router got the uplinks in bursts
      // seconds apart, hence kHintedInARow. Without the hint at all, the
      // router got about a sixth fewer at 190,000 uplinks/s (fewer in 8 of
      // 11 alternating rounds).
      if (next.more) opts.set_buffer_hint();
      events_->Begin();
      c.writer->Write(c.wire, opts, c.tag(SendOp::write));
      // Its event is mostly there already: taken here, it wakes nobody.
      events_->TakeReady();
    } else if (next.what == Next::halfClose) {
      events_->Begin();
      c.writer->WritesDone(c.tag(SendOp::writesDone));
    } else if (next.what == Next::finish) {
      events_->Begin();
      c.writer->Finish(&c.status, c.tag(SendOp::finish));
    }
  }

  // Called with mu_ held when a call has ended.
  void onFinish(Call& c, Next& next) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // The router answered our half-close: it has read everything written.
    // Any other end (a failure, a cancellation by the router, which it does
    // when it restarts) leaves what was not confirmed to be written again.
    const bool clean = c.halfClosed && c.status.ok();
    if (clean) {
      next.tally += queue_.ConfirmAll();
    } else {
      queue_.Failed(std::nullopt);
    }
    if (call_.get() != &c) return;
    call_.reset();
    if (c.retiring && clean && !cycle_.closed()) {
      // Nothing failed: no back-off, no reconnection counted.
      cycle_.Retired();
      afterRetired_ = true;
      next.reopen = true;
      return;
    }
    // Only our own close ends a stream for good. A cancellation that comes
    // from the router is a failure like any other: giving up on it would
    // leave the gateway without a stream.
    std::weak_ptr<SendState> weak = weak_from_this();
    cycle_.Ended(
        [weak] {
          if (auto s = weak.lock()) s->startAttempt();
        },
        c.status.error_message());
  }

  void onHealthy(uint64_t gen) {
    MutexLock lock(&mu_);
    cycle_.Healthy(gen, call_ && call_->gen == gen);
  }

  // Starts a write if the call is idle and something waits.
  void kick() {
    std::shared_ptr<Call> c;
    Next next;
    {
      MutexLock lock(&mu_);
      if (!call_) return;
      c = call_;
      advance(*c, next);
    }
    report(next);
    perform(*c, next);
  }

  std::shared_ptr<RouterConn> conn_;
  std::weak_ptr<GatewayClient> client_;
  const std::string id_;
  const char* name_;
  const StreamKind kind_;
  const grpc::internal::RpcMethod& method_;
  GatheredQueue* const events_;  // where the calls' events go

  Mutex mu_;
  Queue queue_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Call> call_ ABSL_GUARDED_BY(mu_);
  // The call beginClose left to finishClose.
  std::shared_ptr<Call> closing_ ABSL_GUARDED_BY(mu_);
  bool starting_ ABSL_GUARDED_BY(mu_) = false;
  bool afterRetired_ ABSL_GUARDED_BY(mu_) = false;  // the last call ended by moving off its connection
  StreamCycle cycle_ ABSL_GUARDED_BY(mu_);
};

template <class Msg>
std::shared_ptr<SendState> NewSendState(std::shared_ptr<RouterConn> conn,
                                        std::weak_ptr<GatewayClient> client, std::string id,
                                        const char* name, StreamKind kind,
                                        const grpc::internal::RpcMethod& method) {
  return std::make_shared<SendStateT<Msg>>(std::move(conn), std::move(client), std::move(id), name,
                                           kind, method);
}

template std::shared_ptr<SendState> NewSendState<router::UplinkMessage>(
    std::shared_ptr<RouterConn>, std::weak_ptr<GatewayClient>, std::string, const char*, StreamKind,
    const grpc::internal::RpcMethod&);
template std::shared_ptr<SendState> NewSendState<gateway::Status>(
    std::shared_ptr<RouterConn>, std::weak_ptr<GatewayClient>, std::string, const char*, StreamKind,
    const grpc::internal::RpcMethod&);

}  // namespace internal

template <class Msg>
SendStream<Msg>::~SendStream() {
  Close();
}

template <class Msg>
bool SendStream<Msg>::Send(const Msg& msg) {
  return static_cast<internal::SendStateT<Msg>*>(state_.get())->send(msg);
}

template <class Msg>
void SendStream<Msg>::Close() {
  state_->close();
}

template <class Msg>
void SendStream<Msg>::BeginClose() {
  state_->beginClose();
}

template <class Msg>
bool SendStream<Msg>::CancelIfStalled() {
  return state_->cancelIfStalled();
}

template <class Msg>
StreamLook SendStream<Msg>::Look() const {
  return state_->look();
}

template <class Msg>
size_t SendStream<Msg>::FinishClose(std::chrono::steady_clock::time_point deadline) {
  return state_->finishClose(deadline);
}

template class SendStream<router::UplinkMessage>;
template class SendStream<gateway::Status>;

}  // namespace ferrowick::thethingsnetwork
