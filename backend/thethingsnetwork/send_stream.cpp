#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/queue_gatherer.h"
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
// streams, which carry nearly all the traffic, therefore spread over 16
// queues, gathered by 4 threads (queue_gatherer.h); the status streams, a
// message every half minute or so, share one.
class SendQueues {
 public:
  SendQueues(const char* name, size_t threads, size_t queuesEach) {
    std::vector<QueueGatherer*> gatherers;
    for (size_t i = 0; i < threads; i++)
      gatherers.push_back(QueueGatherer::Start(name + std::to_string(i), queuesEach));
    // In turn over the threads first, so that consecutive streams land on
    // different ones.
    for (size_t q = 0; q < queuesEach; q++)
      for (auto* g : gatherers) queues_.push_back(g->Queue(q));
  }

  GatheredQueue* Next() {
    return queues_[next_.fetch_add(1, std::memory_order_relaxed) % queues_.size()];
  }

 private:
  std::vector<GatheredQueue*> queues_;
  std::atomic<size_t> next_{0};
};

template <class Msg>
SendQueues& sendQueues();

template <>
SendQueues& sendQueues<router::UplinkMessage>() {
  static auto* queues = new SendQueues("ttn-uplink-", 4, 4);
  return *queues;
}

template <>
SendQueues& sendQueues<gateway::Status>() {
  static auto* queues = new SendQueues("ttn-status-", 1, 1);
  return *queues;
}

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
// therefore noticed by the next write, which fails; its message goes first
// on the reopened stream, so nothing is lost by the wait.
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

  std::shared_ptr<SendStateT<Msg>> state;
  std::shared_ptr<SendCall> self;  // kept while operations are outstanding
  grpc::ClientContext ctx;
  google::protobuf::Empty resp;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncWriter<Serialized>> writer;
  Serialized current;        // the message being written
  int64_t currentBytes = 0;  // its share of the queue budget
  MonoTime currentAt{};     // when it was handed in
  MonoTime busySince{};     // when the operation in flight was issued
  uint64_t gen = 0;
  int pending = 0;          // operations whose events are still to come
  bool busy = false;        // start, a write or the half-close in flight (one at a time)
  bool broken = false;      // an operation failed; the finish brings the reason
  bool halfClosed = false;  // the half-close was issued (done once no longer busy)
  bool finishing = false;   // the router's answer was asked for
  bool finished = false;    // the call is over
  bool cancelled = false;   // cancelled as stalled
  uint32_t hinted = 0;      // writes in a row given the buffer hint
  Op ops[4];
};

template <class Msg>
class SendStateT final : public SendState {
 public:
  using Call = SendCall<Msg>;

  SendStateT(std::shared_ptr<RouterConn> conn, std::weak_ptr<GatewayClient> client,
             std::string id, const char* name, StreamKind kind,
             const grpc::internal::RpcMethod& method)
      : conn_(std::move(conn)),
        client_(std::move(client)),
        id_(std::move(id)),
        name_(name),
        kind_(kind),
        method_(method),
        events_(sendQueues<Msg>().Next()),
        cycle_(conn_->Options(), kind, name_, id_) {}

  ~SendStateT() override {
    if (auto& b = conn_->Options().budget) b->Give(queuedBytes_);
  }

  void startAttempt() override {
    std::shared_ptr<Call> c;
    {
      std::lock_guard lock(mu_);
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
      c->busy = true;
      c->busySince = conn_->Options().clock->Monotonic();
      call_ = c;
    }
    if (auto client = client_.lock()) client->addMetadata(c->ctx);
    // As the generated stub makes its writers, but over bytes: the messages
    // were serialized by their senders.
    c->writer.reset(grpc::internal::ClientAsyncWriterFactory<Serialized>::Create(
        &conn_->Channel(), events_->cq(), method_, &c->ctx, &c->resp, false, nullptr));
    events_->Begin();
    c->writer->StartCall(c->tag(SendOp::start));
    {
      std::lock_guard lock(mu_);
      starting_ = false;
      if (!cycle_.closed()) {
        std::weak_ptr<SendState> weak = weak_from_this();
        uint64_t gen = c->gen;
        cycle_.WatchHealth([weak, gen] {
          if (auto s = weak.lock()) static_cast<SendStateT*>(s.get())->onHealthy(gen);
        });
      }
      cv_.notify_all();
    }
    kick();
  }

  bool send(const Msg& msg) {
    const ClientOptions& o = conn_->Options();
    size_t dropped = 0;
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
      std::lock_guard lock(mu_);
      if (cycle_.closed()) return false;
      MonoTime now = o.clock->Monotonic();
      while (!queue_.empty() &&
             (queue_.size() >= o.queueMessages || now - queue_.front().at > o.queueAge)) {
        popOldest();
        dropped++;
      }
      const auto size = static_cast<int64_t>(length) + kHeldPerMessage;
      bool room = true;
      while (o.budget && !o.budget->Take(size)) {
        if (queue_.empty()) {
          room = false;
          break;
        }
        popOldest();
        dropped++;
      }
      if (room) {
        queuedBytes_ += size;
        queue_.push_back({std::move(bytes), now, size});
      } else {
        dropped++;
      }
      // Started here rather than by kick: one lock per message, not two.
      if (call_) {
        c = call_;
        next = advance(*c);
      }
    }
    if (dropped && o.onDrop) o.onDrop(kind_, id_, dropped);
    if (c) perform(*c, next);
    return true;
  }

  // Stops the stream without waiting: no reopening, nothing more written
  // but the message in flight, then a half-close so that the router has
  // everything written before the call ends.
  void beginClose() override {
    std::shared_ptr<Call> c;
    Next next;
    {
      std::unique_lock lock(mu_);
      if (cycle_.closed()) return;
      cycle_.Stop();
      cv_.wait(lock, [&] { return !starting_; });
      while (!queue_.empty()) popOldest();
      c = call_;
      if (!c) return;
      closing_ = c;
      next = advance(*c);
    }
    perform(*c, next);
  }

  // Waits until `deadline` for the call to end by itself, then cancels it.
  void finishClose(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    std::shared_ptr<Call> c = std::move(closing_);
    if (!c) return;
    if (!cv_.wait_until(lock, deadline, [&] { return c->finished; })) {
      lock.unlock();
      c->ctx.TryCancel();
      lock.lock();
      cv_.wait(lock, [&] { return c->finished; });
    }
  }

  // By the time everything queued behind the operation in flight has aged
  // out, the call is of no more use. A write that the router's flow control
  // holds back that long is as stuck as a start that gRPC never completes
  // (seen for a call started just as the router went away). The cancel
  // fails the operation; a write's message goes first on the next call.
  bool cancelIfStalled() override {
    std::shared_ptr<Call> c;
    {
      std::lock_guard lock(mu_);
      if (cycle_.closed() || starting_ || !call_ || !call_->busy || call_->cancelled) return false;
      const ClientOptions& o = conn_->Options();
      if (o.clock->Monotonic() - call_->busySince <= o.queueAge) return false;
      call_->cancelled = true;
      c = call_;
    }
    c->ctx.TryCancel();
    return true;
  }

  void onEvent(Call* c, SendOp kind, bool ok) {
    std::shared_ptr<Call> ended;  // let go of after the lock
    Next next;
    {
      std::lock_guard lock(mu_);
      c->pending--;
      switch (kind) {
        case SendOp::start:
          c->busy = false;
          if (!ok) c->broken = true;
          else cycle_.Opened(c->gen);
          break;
        case SendOp::write:
          c->busy = false;
          if (!ok) {
            c->broken = true;
            // The call broke under this message; it goes first on the next
            // one, still holding its share of the budget and aging from when
            // it was handed in: a router that breaks every call must not keep
            // it young for good.
            if (!cycle_.closed()) {
              queue_.push_front({std::move(c->current.bytes), c->currentAt, c->currentBytes});
            } else {
              giveBack(c->currentBytes);
            }
          } else {
            giveBack(c->currentBytes);
            c->current.bytes = grpc::Slice();  // gRPC holds what it still sends
            if (auto* n = conn_->Options().counters.get()) {
              (kind_ == StreamKind::Uplink ? n->uplinksForwarded : n->statusForwarded).Add();
            }
          }
          c->currentBytes = 0;
          break;
        case SendOp::writesDone:
          c->busy = false;
          break;
        case SendOp::finish:
          c->finished = true;
          onFinish(*c);
          break;
      }
      next = advance(*c);
      if (c->pending == 0 && c->finished) ended = std::move(c->self);
      cv_.notify_all();
    }
    perform(*c, next);
  }

 private:
  struct Next {
    enum { nothing, write, halfClose, finish } what = nothing;
    bool more = false;
    size_t aged = 0;  // messages dropped for their age on the way
  };

  // What the call does next, if it is idle: the next queued message, or
  // the half-close once the stream is closing. Claims the call for it.
  Next advance(Call& c) {
    if (starting_ || c.busy) return {};
    // Over from this side (not busy here: a half-close that was issued is
    // done): only the router's answer is left to ask for, once.
    if (c.broken || c.halfClosed) {
      if (c.finishing) return {};
      c.finishing = true;
      c.pending++;
      return {Next::finish, false};
    }
    if (cycle_.closed()) {
      if (closing_.get() != &c && call_.get() != &c) return {};
      c.halfClosed = c.busy = true;
      c.pending++;
      return {Next::halfClose, false};
    }
    if (call_.get() != &c) return {};
    // What waited beyond its age while the stream was down goes here at the
    // latest, not only when a newer message arrives: a gateway that fell
    // silent must not have minutes-old uplinks delivered on reopening.
    Next next;
    const ClientOptions& o = conn_->Options();
    const MonoTime now = o.clock->Monotonic();
    while (!queue_.empty() && now - queue_.front().at > o.queueAge) {
      popOldest();
      next.aged++;
    }
    if (queue_.empty()) return next;
    c.current.bytes = std::move(queue_.front().msg);
    c.currentBytes = queue_.front().bytes;
    c.currentAt = queue_.front().at;
    queue_.pop_front();
    c.busy = true;
    c.busySince = now;
    c.pending++;
    next.what = Next::write;
    next.more = !queue_.empty() && c.hinted < kHintedInARow;
    c.hinted = next.more ? c.hinted + 1 : 0;
    return next;
  }

  // Called without mu_ held.
  void perform(Call& c, Next next) {
    if (next.aged) {
      if (auto& onDrop = conn_->Options().onDrop) onDrop(kind_, id_, next.aged);
    }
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
      c.writer->Write(c.current, opts, c.tag(SendOp::write));
    } else if (next.what == Next::halfClose) {
      events_->Begin();
      c.writer->WritesDone(c.tag(SendOp::writesDone));
    } else if (next.what == Next::finish) {
      events_->Begin();
      c.writer->Finish(&c.status, c.tag(SendOp::finish));
    }
  }

  // Called with mu_ held when a call has ended.
  void onFinish(Call& c) {
    if (call_.get() != &c) return;
    call_.reset();
    // Only our own close ends a stream for good. A cancellation that comes
    // from the router (it does so when it restarts) is a failure like any
    // other: giving up on it would leave the gateway without a stream.
    std::weak_ptr<SendState> weak = weak_from_this();
    cycle_.Ended(
        [weak] {
          if (auto s = weak.lock()) s->startAttempt();
        },
        c.status.error_message());
  }

  void onHealthy(uint64_t gen) {
    std::lock_guard lock(mu_);
    cycle_.Healthy(gen, call_ && call_->gen == gen);
  }

  struct Queued {
    grpc::Slice msg;
    MonoTime at;   // when it was queued, on the options' clock
    int64_t bytes;  // its share of the budget
  };

  // Drops the oldest queued message. Called with mu_ held.
  void popOldest() {
    giveBack(queue_.front().bytes);
    queue_.pop_front();
  }

  void giveBack(int64_t bytes) {
    queuedBytes_ -= bytes;
    if (auto& b = conn_->Options().budget) b->Give(bytes);
  }

  // Starts a write if the call is idle and something waits.
  void kick() {
    std::shared_ptr<Call> c;
    Next next;
    {
      std::lock_guard lock(mu_);
      if (!call_) return;
      c = call_;
      next = advance(*c);
    }
    perform(*c, next);
  }

  std::shared_ptr<RouterConn> conn_;
  std::weak_ptr<GatewayClient> client_;
  const std::string id_;
  const char* name_;
  const StreamKind kind_;
  const grpc::internal::RpcMethod& method_;
  GatheredQueue* const events_;  // where the calls' events go

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;       // guarded by mu_
  int64_t queuedBytes_ = 0;        // queued and in flight; guarded by mu_
  std::shared_ptr<Call> call_;     // guarded by mu_
  std::shared_ptr<Call> closing_;  // the call beginClose left to finishClose; mu_
  bool starting_ = false;          // guarded by mu_
  StreamCycle cycle_;              // guarded by mu_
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
void SendStream<Msg>::FinishClose(std::chrono::steady_clock::time_point deadline) {
  state_->finishClose(deadline);
}

template class SendStream<router::UplinkMessage>;
template class SendStream<gateway::Status>;

}  // namespace ferrowick::thethingsnetwork
