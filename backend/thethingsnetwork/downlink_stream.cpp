#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/send_queue.h"
#include "backend/thethingsnetwork/stream_cycle.h"
#include "backend/thethingsnetwork/stream_state.h"

namespace ferrowick::thethingsnetwork {

namespace internal {

class DownlinkCall final : public grpc::ClientReadReactor<router::DownlinkMessage> {
 public:
  explicit DownlinkCall(std::shared_ptr<DownlinkStateImpl> s) : state(std::move(s)) {}
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

  std::shared_ptr<DownlinkStateImpl> state;
  std::shared_ptr<DownlinkCall> self;
  grpc::ClientContext ctx;
  router::SubscribeRequest req;
  router::DownlinkMessage msg;
  uint64_t gen = 0;
  uint64_t epoch = 0;  // the connection's when the call started
  // Guarded by the state's mutex: the call was begun at once after one
  // that ended with its connection; it has carried a downlink or stayed up
  // for a while.
  bool reopenedAtOnce = false;
  bool worked = false;
};

class DownlinkStateImpl final : public DownlinkState,
                                public std::enable_shared_from_this<DownlinkStateImpl> {
 public:
  DownlinkStateImpl(std::shared_ptr<RouterConn> conn, std::weak_ptr<GatewayClient> client,
                std::string id)
      : conn_(std::move(conn)),
        client_(std::move(client)),
        id_(std::move(id)),
        cycle_(conn_->Options(), StreamKind::Downlink, "Subscribe", id_) {}

  void startAttempt() override {
    std::shared_ptr<DownlinkCall> c;
    {
      MutexLock lock(&mu_);
      if (cycle_.closed()) return;
      if (conn_->Closed()) {
        cycle_.Stop();
        return;
      }
      starting_ = true;
      c = std::make_shared<DownlinkCall>(shared_from_this());
      c->self = c;
      c->gen = cycle_.Begin();
      c->epoch = conn_->Epoch();
      call_ = c;
      if (waitForConnection_) c->ctx.set_wait_for_ready(true);
      c->reopenedAtOnce = waitForConnection_;
      waitForConnection_ = false;
    }
    if (auto client = client_.lock()) client->addMetadata(c->ctx);
    conn_->Stub().async()->Subscribe(&c->ctx, &c->req, c.get());
    c->StartRead(&c->msg);
    c->StartCall();
    bool cancel;
    {
      MutexLock lock(&mu_);
      starting_ = false;
      cancel = cycle_.closed();
      if (!cancel) {
        std::weak_ptr<DownlinkStateImpl> weak = weak_from_this();
        uint64_t gen = c->gen;
        cycle_.WatchHealth([weak, gen] {
          if (auto s = weak.lock()) s->onHealthy(gen);
        });
        if (cycle_.state() == StreamCycle::State::Opening) {
          openTimer_ = conn_->Options().clock->Schedule(kOpeningBound, [weak, gen] {
            if (auto s = weak.lock()) s->onOpeningTooLong(gen);
          });
        }
      }
    }
    if (cancel) c->ctx.TryCancel();
  }

  // Never waits: closes the queue (what is queued can still be taken) and
  // cancels the call.
  void beginClose() override {
    std::shared_ptr<DownlinkCall> c;
    {
      MutexLock lock(&mu_);
      if (cycle_.closed()) return;
      cycle_.Stop();
      cancelOpenTimer();
      // An attempt being set up cancels itself when it sees the stream closed.
      if (!starting_) c = call_;
    }
    queue.close();
    if (c) c->ctx.TryCancel();
  }

  // Waits until the call has ended; a cancelled call ends promptly.
  size_t finishClose(std::chrono::steady_clock::time_point) override {
    MutexLock lock(&mu_);
    auto ended = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !starting_ && !call_; };
    mu_.Await(ended);
    return 0;
  }

  void onMetadata(DownlinkCall* c, bool ok) {
    MutexLock lock(&mu_);
    if (ok) cycle_.Opened(c->gen);
  }

  // A Subscribe that the router has not answered within the bound while
  // the connection works would otherwise leave the gateway without
  // downlinks for as long as it keeps polling: the call is cancelled and
  // reopens after the usual back-off. One whose connection is down is left
  // to the connection, which fails it once it is found dead.
  //
  // Only once, though. A router may send a Subscribe's headers with its
  // first downlink and not before (gRPC servers do unless told otherwise),
  // and then every idle gateway's call looks unanswered: cancelling each
  // every bound would leave the gateway unsubscribed for a back-off in
  // every bound, and downlinks sent meanwhile would be lost. A call that
  // follows a cancelled one, on a connection that stayed up, and is again
  // not answered is therefore taken as open: reopening did not get an
  // answer either, so another reopen would only add a gap.
  void onOpeningTooLong(uint64_t gen) {
    std::shared_ptr<DownlinkCall> c;
    {
      MutexLock lock(&mu_);
      openTimer_ = 0;
      if (!call_ || call_->gen != gen || cycle_.state() != StreamCycle::State::Opening) return;
      if (!conn_->Up()) {
        std::weak_ptr<DownlinkStateImpl> weak = weak_from_this();
        openTimer_ = conn_->Options().clock->Schedule(kOpeningBound, [weak, gen] {
          if (auto s = weak.lock()) s->onOpeningTooLong(gen);
        });
        return;
      }
      if (unansweredCancelled_ && call_->epoch == conn_->Epoch()) {
        cycle_.Opened(gen);
        log::Debug("router: Subscribe not answered again, taken as open", log::F("id", id_));
        return;
      }
      unansweredCancelled_ = true;
      c = call_;
    }
    log::Debug("router: Subscribe not answered, reopening it", log::F("id", id_));
    c->ctx.TryCancel();
  }

  void onReadDone(DownlinkCall* c, bool ok) {
    if (!ok) return;  // OnDone follows with the reason
    {
      MutexLock lock(&mu_);
      cycle_.Opened(c->gen);
      cycle_.ResetBackoff();
      c->worked = true;
    }
    const ClientOptions& o = conn_->Options();
    if (Counters* n = o.counters.get()) n->downlinksReceived.Add();
    // The gateway side is not taking this gateway's downlinks. A stalled
    // consumer drops every downlink of the gateway, so the owner counts and
    // reports them in bulk; a line each would flood the log.
    if (!queue.push(std::move(c->msg), o.clock->Monotonic()) && !queue.Closed() && o.onDrop) {
      o.onDrop(StreamKind::Downlink, id_, 1);
    }
    c->msg.Clear();
    c->StartRead(&c->msg);
  }

  StreamLook look() override {
    StreamLook l;
    {
      MutexLock lock(&mu_);
      l.state = StateName(cycle_.state());
    }
    auto [queued, oldest] = queue.Depth();
    l.queued = queued;
    if (oldest) l.oldestAge = conn_->Options().clock->Monotonic() - *oldest;
    return l;
  }

  void onDone(DownlinkCall* c, const grpc::Status& status) {
    bool reopen = false;
    {
      MutexLock lock(&mu_);
      if (call_.get() != c) return;
      call_.reset();
      cancelOpenTimer();
      // An open call that ended with its connection (a router restarting
      // ends its calls once its grace is over, when the connection has
      // already left its ready state; a connection found dead or reset)
      // reopens at once and waits for the next connection: the uplinks
      // that waited for that connection go the moment it is up, and a
      // downlink the router sends for one of them would find the gateway
      // unsubscribed if the Subscribe were still backing off. The status
      // says so (UNAVAILABLE) even before the connection's watcher has seen
      // the loss. One that fails before it opened backs off as usual: the
      // router may be refusing it; so does one reopened so that had not
      // yet done its work, lest a router that ends every call at once be
      // called again without pause.
      const bool withConnection = status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                                  !conn_->Up() || ConnectionGone(c->epoch, conn_->Epoch());
      if (!status.ok() && withConnection && !cycle_.closed() &&
          cycle_.state() == StreamCycle::State::Open && !(c->reopenedAtOnce && !c->worked)) {
        cycle_.EndedWithConnection(status.error_message());
        waitForConnection_ = true;
        reopen = true;
      } else {
        // As for the send streams: the router's own cancellation is retried.
        std::weak_ptr<DownlinkStateImpl> weak = weak_from_this();
        cycle_.Ended(
            [weak] {
              if (auto s = weak.lock()) s->startAttempt();
            },
            status.error_message());
      }
    }
    if (reopen) startAttempt();
  }

 private:
  void onHealthy(uint64_t gen) {
    MutexLock lock(&mu_);
    const bool current = call_ && call_->gen == gen;
    cycle_.Healthy(gen, current);
    if (current) call_->worked = true;
  }

  void cancelOpenTimer() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (openTimer_) conn_->Options().clock->Cancel(openTimer_);
    openTimer_ = 0;
  }

  std::shared_ptr<RouterConn> conn_;
  std::weak_ptr<GatewayClient> client_;
  const std::string id_;

  Mutex mu_;
  std::shared_ptr<DownlinkCall> call_ ABSL_GUARDED_BY(mu_);
  bool starting_ ABSL_GUARDED_BY(mu_) = false;
  StreamCycle cycle_ ABSL_GUARDED_BY(mu_);
  Clock::TimerId openTimer_ ABSL_GUARDED_BY(mu_) = 0;
  // A call of this stream was cancelled as not answered (see onOpeningTooLong).
  bool unansweredCancelled_ ABSL_GUARDED_BY(mu_) = false;
  // The next call waits for the connection (see onDone).
  bool waitForConnection_ ABSL_GUARDED_BY(mu_) = false;
};

void DownlinkCall::OnReadInitialMetadataDone(bool ok) { state->onMetadata(this, ok); }
void DownlinkCall::OnReadDone(bool ok) { state->onReadDone(this, ok); }
void DownlinkCall::OnDone(const grpc::Status& status) {
  // Moved to the stack so that the call outlives call_.reset() inside onDone. Left in place, the
  // reference would keep the call and its state alive for good.
  auto keep = std::move(self);
  state->onDone(this, status);
}

std::shared_ptr<DownlinkState> NewDownlinkState(std::shared_ptr<RouterConn> conn,
                                                std::weak_ptr<GatewayClient> client, std::string id) {
  return std::make_shared<DownlinkStateImpl>(std::move(conn), std::move(client), std::move(id));
}

}  // namespace internal

std::optional<router::DownlinkMessage> DownlinkQueue::TryTake() {
  MutexLock lock(&mu_);
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front().msg);
  queue_.pop_front();
  return m;
}

std::optional<router::DownlinkMessage> DownlinkQueue::Take() {
  MutexLock lock(&mu_);
  auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || !queue_.empty(); };
  mu_.Await(ready);
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front().msg);
  queue_.pop_front();
  return m;
}

bool DownlinkQueue::Closed() {
  MutexLock lock(&mu_);
  return closed_;
}

std::pair<size_t, std::optional<MonoTime>> DownlinkQueue::Depth() {
  MutexLock lock(&mu_);
  if (queue_.empty()) return {0, std::nullopt};
  return {queue_.size(), queue_.front().at};
}

bool DownlinkQueue::push(router::DownlinkMessage msg, MonoTime now) {
  {
    MutexLock lock(&mu_);
    if (closed_ || queue_.size() >= kCapacity) return false;
    queue_.push_back({std::move(msg), now});
  }
  if (notify_) notify_();
  return true;
}

void DownlinkQueue::close() {
  {
    MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (notify_) notify_();
}

DownlinkStream::~DownlinkStream() {
  Close();
}
DownlinkQueue& DownlinkStream::Queue() { return state_->queue; }
void DownlinkStream::Close() { state_->beginClose(); }
void DownlinkStream::Wait() {
  (void)state_->finishClose(std::chrono::steady_clock::time_point::max());
}
StreamLook DownlinkStream::Look() const { return state_->look(); }

}  // namespace ferrowick::thethingsnetwork
