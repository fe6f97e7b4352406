#include "backend/thethingsnetwork/client.h"

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <future>
#include <thread>

#include "backend/thethingsnetwork/tls_diagnosis.h"
#include "common/log.h"

namespace ferrowick::thethingsnetwork {

namespace {

using namespace std::chrono_literals;

constexpr auto kHealthyAfter = 10s;
// Real-time bounds of a graceful close; a router that does not answer within
// them gets the call cancelled instead.
constexpr auto kCloseGrace = 2s;

void grpcLog(gpr_log_func_args* args) {
  log::Debug("grpc", log::F("error", std::string_view(args->message ? args->message : "")),
             log::F("source", std::string_view(args->file ? args->file : "")),
             log::F("line", args->line));
}

// The host part of "host:port", "[v6]:port" or a bare host.
std::string hostOf(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto end = address.find(']');
    return std::string(address.substr(1, end == std::string_view::npos ? address.npos : end - 1));
  }
  auto colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon) {
    return std::string(address.substr(0, colon));
  }
  return std::string(address);
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// OpenSSL's words for a first record that is not TLS at all.
bool isRecordHeaderError(std::string_view reason) {
  return reason.find("wrong version number") != reason.npos ||
         reason.find("WRONG_VERSION_NUMBER") != reason.npos ||
         reason.find("packet length too long") != reason.npos;
}

std::shared_ptr<grpc::Channel> newChannel(const std::string& address, const std::string& host,
                                          std::shared_ptr<grpc::ChannelCredentials> creds,
                                          bool tls) {
  grpc::ChannelArguments args;
  // A channel of its own per attempt: a shared subchannel would carry the
  // previous attempt's failure and gRPC's own back-off into this one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Our own back-off paces stream retries; the channel's reconnect back-off
  // would only stack on top of it, so it is kept short.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // The streams reopen themselves. gRPC's own retry layer would add nothing
  // but memory that grows with every message of a long-lived stream.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  if (tls) args.SetSslTargetNameOverride(host);
  return grpc::CreateCustomChannel(address, std::move(creds), args);
}

// The reason a channel in failure gives to a call: gRPC hands it to a call
// that is not willing to wait, without sending anything.
std::string failureReason(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice empty("", 0);
  grpc::ByteBuffer req(&empty, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status s = done.get_future().get();
  return s.error_message();
}

struct ConnectOutcome {
  bool ready = false;
  std::string reason;
};

ConnectOutcome connectOnce(const std::shared_ptr<grpc::Channel>& channel,
                           std::chrono::milliseconds timeout, const std::stop_token& stop) {
  auto deadline = std::chrono::system_clock::now() + timeout;
  grpc_connectivity_state state = channel->GetState(true);
  for (;;) {
    if (state == GRPC_CHANNEL_READY) return {true, ""};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return {false, failureReason(channel)};
    }
    if (stop.stop_requested()) return {false, "stopped"};
    // Short waits, so that a stop request is seen within a tenth of a second.
    auto slice = std::min(deadline, std::chrono::system_clock::now() + 100ms);
    if (!channel->WaitForStateChange(state, slice)) {
      if (std::chrono::system_clock::now() >= deadline) return {false, "connection timed out"};
      continue;
    }
    state = channel->GetState(true);
  }
}

}  // namespace

// gRPC 1.51 shuts the queue behind its callback API down when the last
// channel or server using it goes away, and that shutdown can race with the
// next user taking it up again (a double free, seen under AddressSanitizer
// when channels and servers come and go). One channel that has made a
// callback call and is kept for the life of the process keeps the queue up.
static void holdCallbackQueue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never connects: the call's deadline has passed before it starts.
    static auto* keeper = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:9", grpc::InsecureChannelCredentials()));
    grpc::GenericStub stub(*keeper);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now());
    grpc::Slice empty("", 0);
    grpc::ByteBuffer req(&empty, 1), resp;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/keep.Alive/Call", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status) { done.set_value(); });
    done.get_future().wait();
  });
}

void RouteGRPCLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&grpcLog); });
  holdCallbackQueue();
}

Result<std::shared_ptr<grpc::Channel>> Dial(const Announcement& announcement,
                                            const ClientOptions& options) {
  RouteGRPCLog();
  std::string address = announcement.netAddress.substr(0, announcement.netAddress.find(','));
  if (address.empty()) return Unexpected(ErrCannotDial);
  std::string host = hostOf(address);

  bool fromPool = announcement.certificate.empty();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = fromPool ? options.rootCAs : announcement.certificate;
  auto creds = grpc::SslCredentials(ssl);
  bool tls = true;

  std::string reason;
  for (unsigned attempt = 0;; attempt++) {
    auto channel = newChannel(address, host, creds, tls);
    ConnectOutcome out = connectOnce(channel, options.connectTimeout, options.stop);
    if (out.ready) return channel;
    if (options.stop.stop_requested()) return Unexpected(ErrStopped);
    reason = out.reason;
    // A plaintext server answers a TLS hello with bytes that are no TLS
    // record. Falling back to plaintext would let anyone on the path strip
    // TLS, so it is done only towards this machine (the local stand-in) and
    // only when no certificate was announced.
    if (tls && fromPool && isRecordHeaderError(reason) && isLoopback(host)) {
      log::Warning("Could not connect to gRPC server with TLS, reconnecting without it...");
      creds = grpc::InsecureChannelCredentials();
      tls = false;
      attempt--;
      continue;
    }
    if (attempt >= options.dialRetries) break;
    Duration delay = BackoffDelay(attempt, options.jitter());
    if (tls) reason = DescribeTLSFailure(address, host, reason, ssl.pem_root_certs);
    log::Warning("could not connect to gRPC server, retrying", log::F("addr", address),
                 log::F("error", reason),
                 log::F("backoff_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    if (!options.clock->SleepFor(delay, options.stop)) return Unexpected(ErrStopped);
  }
  return Unexpected(Error::WithDetail("could not connect to " + address + ": %s", reason));
}

// ---------------------------------------------------------------- discovery

Result<std::unique_ptr<DiscoveryClient>> DiscoveryClient::New(std::string_view address,
                                                              std::string_view serviceName,
                                                              std::string_view identity,
                                                              const ClientOptions& options) {
  auto channel = Dial(Announcement{std::string(address), ""}, options);
  if (!channel) return Unexpected(channel.error());
  auto c = std::unique_ptr<DiscoveryClient>(new DiscoveryClient());
  c->channel_ = *channel;
  c->stub_ = discovery::Discovery::NewStub(c->channel_);
  c->serviceName_ = serviceName;
  c->identity_ = identity;
  c->stop_ = options.stop;
  return c;
}

Result<discovery::Announcement> DiscoveryClient::Get(std::string_view serviceName,
                                                     std::string_view id) {
  if (!stub_) return Unexpected(Error::New("discovery: client is closed"));
  grpc::ClientContext ctx;
  ctx.AddMetadata("service-name", serviceName_);
  ctx.AddMetadata("id", identity_);
  ctx.AddMetadata("token", "");
  ctx.AddMetadata("net-address", "");
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  discovery::GetRequest req;
  req.set_id(std::string(id));
  req.set_service_name(std::string(serviceName));
  discovery::Announcement resp;
  std::promise<grpc::Status> done;
  auto result = done.get_future();
  stub_->async()->Get(&ctx, &req, &resp, [&](grpc::Status s) { done.set_value(std::move(s)); });
  while (result.wait_for(100ms) != std::future_status::ready) {
    if (stop_.stop_requested()) ctx.TryCancel();
  }
  grpc::Status s = result.get();
  if (stop_.stop_requested()) return Unexpected(ErrStopped);
  if (!s.ok()) return Unexpected(Error::WithDetail("discovery: %s", s.error_message()));
  return resp;
}

void DiscoveryClient::Close() {
  stub_.reset();
  channel_.reset();
}

// ---------------------------------------------------------------- router

RouterConn::RouterConn(std::shared_ptr<grpc::Channel> channel, ClientOptions options)
    : channel_(std::move(channel)),
      stub_(router::Router::NewStub(channel_)),
      options_(std::move(options)) {}

void RouterConn::Close() {
  // The channel goes when its last call has ended; the stub stays valid for
  // streams that are still winding down.
  closed_.store(true, std::memory_order_release);
}

namespace internal {

// One completion-queue event: the operation's tag.
class AsyncOp {
 public:
  virtual void done(bool ok) = 0;

 protected:
  ~AsyncOp() = default;
};

// gRPC's callback API puts every call of the process on one completion
// queue, and Debian's libgrpc is built with the checks that search a queue's
// list of outstanding operations on every event. With three streams per
// gateway that list is tens of thousands long, and the search came to cost
// more than everything else a message needs (about 36k uplinks/s at 10,000
// gateways). The send streams therefore use the async API on queues of their
// own, each drained by one thread, and keep nothing outstanding there but the
// operation under way (see SendCall), so the lists stay a few entries long
// however many gateways there are. The uplink streams, which carry nearly
// all the traffic, spread over a few queues; the status streams, a message
// every half minute or so, share one. The queues live as long as the
// process: a call may still be winding down when everything else is gone.
class SendQueues {
 public:
  SendQueues(const char* name, int count) {
    for (int i = 0; i < count; i++) {
      cqs_.push_back(std::make_unique<grpc::CompletionQueue>());
      std::thread t([cq = cqs_.back().get()] {
        void* tag;
        bool ok;
        while (cq->Next(&tag, &ok)) static_cast<AsyncOp*>(tag)->done(ok);
      });
      pthread_setname_np(t.native_handle(), (name + std::to_string(i)).c_str());
      t.detach();
    }
  }

  grpc::CompletionQueue* Next() {
    return cqs_[next_.fetch_add(1, std::memory_order_relaxed) % cqs_.size()].get();
  }

 private:
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs_;
  std::atomic<size_t> next_{0};
};

template <class Msg>
SendQueues& sendQueues();

template <>
SendQueues& sendQueues<router::UplinkMessage>() {
  static auto* queues = new SendQueues("ttn-uplink-", 4);
  return *queues;
}

template <>
SendQueues& sendQueues<gateway::Status>() {
  static auto* queues = new SendQueues("ttn-status-", 1);
  return *queues;
}

// The open -> back-off -> reopen cycle of one stream, written once for
// every kind: the attempt count behind the back-off, the generation of the
// current call, the two timers, and the state the stream is in. Used under
// the stream's mutex; its invariants are asserted at every step.
class StreamCycle {
 public:
  enum class State { Idle, Opening, Open, Backoff, Closed };

  StreamCycle(const ClientOptions& options, StreamKind kind, const char* stream,
              const std::string& id)
      : options_(options), clock_(*options.clock), kind_(kind), stream_(stream), id_(id) {}
  ~StreamCycle() { to(State::Closed); }

  State state() const { return state_; }
  bool closed() const { return state_ == State::Closed; }

  // A call begins, from Idle or from the back-off's timer; returns its
  // generation.
  uint64_t Begin() {
    assert(state_ == State::Idle || state_ == State::Backoff);
    retryTimer_ = 0;
    to(State::Opening);
    return ++gen_;
  }
  // The call of this generation has reached the router.
  void Opened(uint64_t gen) {
    if (gen != gen_ || state_ != State::Opening) return;
    to(State::Open);
  }
  // `fire` runs once the call has been up for a while; it is to lock the
  // stream and call Healthy.
  void WatchHealth(std::function<void()> fire) {
    assert(state_ == State::Opening || state_ == State::Open);
    healthTimer_ = clock_.Schedule(kHealthyAfter, std::move(fire));
  }
  void Healthy(uint64_t gen, bool current) {
    if (current) attempt_ = 0;
    if (gen == gen_) healthTimer_ = 0;
  }
  void ResetBackoff() { attempt_ = 0; }
  // No more reopening.
  void Stop() {
    if (retryTimer_) clock_.Cancel(retryTimer_);
    if (healthTimer_) clock_.Cancel(healthTimer_);
    retryTimer_ = healthTimer_ = 0;
    to(State::Closed);
  }
  // The current call has ended: unless the stream is closed, `start` runs
  // after the back-off, and the failure is logged.
  void Ended(std::function<void()> start, std::string_view error) {
    if (healthTimer_) clock_.Cancel(healthTimer_);
    healthTimer_ = 0;
    if (state_ == State::Closed) return;
    assert(state_ == State::Opening || state_ == State::Open);
    assert(retryTimer_ == 0);
    Duration delay = BackoffDelay(attempt_, options_.jitter());
    attempt_++;
    to(State::Backoff);
    if (options_.counters) options_.counters->routerReconnects.Add();
    retryTimer_ = clock_.Schedule(delay, std::move(start));
    // Logged once the timer exists, so whoever reads the line can move the
    // clock past it, and under the stream's mutex, so that a Close, which
    // takes it, never returns while a line about the stream is still being
    // written (the sink may be gone once it has).
    log::Warning("router: stream failed, reopening", log::F("stream", stream_), log::F("id", id_),
                 log::F("error", error),
                 log::F("backoff_ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
  }

 private:
  void to(State next) {
    if (next == state_) return;
    if (options_.counters) {
      auto& g = options_.counters->streams[kind_];
      if (auto s = gauged(state_)) g[*s].Sub();
      if (auto s = gauged(next)) g[*s].Add();
    }
    state_ = next;
  }
  static std::optional<StreamGaugeState> gauged(State s) {
    switch (s) {
      case State::Opening: return StreamGaugeState::Opening;
      case State::Open: return StreamGaugeState::Open;
      case State::Backoff: return StreamGaugeState::Backoff;
      default: return std::nullopt;
    }
  }

  const ClientOptions& options_;
  Clock& clock_;
  const StreamKind kind_;
  const char* stream_;
  const std::string& id_;
  State state_ = State::Idle;
  unsigned attempt_ = 0;
  uint64_t gen_ = 0;
  Clock::TimerId retryTimer_ = 0;
  Clock::TimerId healthTimer_ = 0;
};

// State shared by a send stream, its calls and its timers; lives as long as
// any of them.
class SendState : public std::enable_shared_from_this<SendState> {
 public:
  virtual ~SendState() = default;
  virtual void startAttempt() = 0;
  virtual void close() = 0;
  virtual void beginClose() = 0;
  virtual void finishClose(std::chrono::steady_clock::time_point deadline) = 0;
};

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
  std::unique_ptr<grpc::ClientAsyncWriter<Msg>> writer;
  Msg current;  // the message being written
  int64_t currentBytes = 0;  // its share of the queue budget
  uint64_t gen = 0;
  int pending = 0;          // operations whose events are still to come
  bool busy = false;        // start, a write or the half-close in flight (one at a time)
  bool broken = false;      // an operation failed; the finish brings the reason
  bool halfClosed = false;  // the half-close was issued (done once no longer busy)
  bool finishing = false;   // the router's answer was asked for
  bool finished = false;    // the call is over
  Op ops[4];
};

template <class Msg>
class SendStateT final : public SendState {
 public:
  using Call = SendCall<Msg>;
  using PrepareFn = std::unique_ptr<grpc::ClientAsyncWriter<Msg>> (*)(
      router::Router::Stub&, grpc::ClientContext*, google::protobuf::Empty*,
      grpc::CompletionQueue*);

  SendStateT(std::shared_ptr<RouterConn> conn, std::weak_ptr<GatewayClient> client,
             std::string id, const char* name, StreamKind kind, PrepareFn prepare)
      : conn_(std::move(conn)),
        client_(std::move(client)),
        id_(std::move(id)),
        name_(name),
        kind_(kind),
        prepare_(prepare),
        cq_(sendQueues<Msg>().Next()),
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
      call_ = c;
    }
    if (auto client = client_.lock()) client->addMetadata(c->ctx);
    c->writer = prepare_(conn_->Stub(), &c->ctx, &c->resp, cq_);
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

  bool send(Msg msg) {
    const ClientOptions& o = conn_->Options();
    size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      if (cycle_.closed()) return false;
      TimePoint now = o.clock->Now();
      while (!queue_.empty() &&
             (queue_.size() >= o.queueMessages || now - queue_.front().at > o.queueAge)) {
        popOldest();
        dropped++;
      }
      auto bytes = static_cast<int64_t>(msg.ByteSizeLong());
      bool room = true;
      while (o.budget && !o.budget->Take(bytes)) {
        if (queue_.empty()) {
          room = false;
          break;
        }
        popOldest();
        dropped++;
      }
      if (room) {
        queuedBytes_ += bytes;
        queue_.push_back(Queued{std::move(msg), now, bytes});
      } else {
        dropped++;
      }
    }
    if (dropped && o.onDrop) o.onDrop(kind_, id_, dropped);
    kick();
    return true;
  }

  void close() override {
    beginClose();
    finishClose(std::chrono::steady_clock::now() + kCloseGrace);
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
            // one, still holding its share of the budget.
            if (!cycle_.closed()) {
              queue_.push_front(Queued{std::move(c->current), conn_->Options().clock->Now(),
                                       c->currentBytes});
            } else {
              giveBack(c->currentBytes);
            }
          } else {
            giveBack(c->currentBytes);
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
    if (call_.get() != &c || queue_.empty()) return {};
    c.current = std::move(queue_.front().msg);
    c.currentBytes = queue_.front().bytes;
    queue_.pop_front();
    c.busy = true;
    c.pending++;
    return {Next::write, !queue_.empty()};
  }

  void perform(Call& c, Next next) {
    if (next.what == Next::write) {
      grpc::WriteOptions opts;
      // Lets a burst go out in fewer frames; the last one of it flushes.
      if (next.more) opts.set_buffer_hint();
      c.writer->Write(c.current, opts, c.tag(SendOp::write));
    } else if (next.what == Next::halfClose) {
      c.writer->WritesDone(c.tag(SendOp::writesDone));
    } else if (next.what == Next::finish) {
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
    Msg msg;
    TimePoint at;   // when it was queued, on the options' clock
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
  PrepareFn prepare_;
  grpc::CompletionQueue* const cq_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> queue_;       // guarded by mu_
  int64_t queuedBytes_ = 0;        // queued and in flight; guarded by mu_
  std::shared_ptr<Call> call_;     // guarded by mu_
  std::shared_ptr<Call> closing_;  // the call beginClose left to finishClose; mu_
  bool starting_ = false;          // guarded by mu_
  StreamCycle cycle_;              // guarded by mu_
};

class DownlinkCall final : public grpc::ClientReadReactor<router::DownlinkMessage> {
 public:
  explicit DownlinkCall(std::shared_ptr<DownlinkState> s) : state(std::move(s)) {}
  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

  std::shared_ptr<DownlinkState> state;
  std::shared_ptr<DownlinkCall> self;
  grpc::ClientContext ctx;
  router::SubscribeRequest req;
  router::DownlinkMessage msg;
  uint64_t gen = 0;
};

class DownlinkState : public std::enable_shared_from_this<DownlinkState> {
 public:
  DownlinkState(std::shared_ptr<RouterConn> conn, std::weak_ptr<GatewayClient> client,
                std::string id)
      : conn_(std::move(conn)),
        client_(std::move(client)),
        id_(std::move(id)),
        cycle_(conn_->Options(), StreamKind::Downlink, "Subscribe", id_) {}

  DownlinkQueue queue;

  void startAttempt() {
    std::shared_ptr<DownlinkCall> c;
    {
      std::lock_guard lock(mu_);
      if (cycle_.closed()) return;
      if (conn_->Closed()) {
        cycle_.Stop();
        return;
      }
      starting_ = true;
      c = std::make_shared<DownlinkCall>(shared_from_this());
      c->self = c;
      c->gen = cycle_.Begin();
      call_ = c;
    }
    if (auto client = client_.lock()) client->addMetadata(c->ctx);
    conn_->Stub().async()->Subscribe(&c->ctx, &c->req, c.get());
    c->StartRead(&c->msg);
    c->StartCall();
    bool cancel;
    {
      std::lock_guard lock(mu_);
      starting_ = false;
      cancel = cycle_.closed();
      if (!cancel) {
        std::weak_ptr<DownlinkState> weak = weak_from_this();
        uint64_t gen = c->gen;
        cycle_.WatchHealth([weak, gen] {
          if (auto s = weak.lock()) s->onHealthy(gen);
        });
      }
      cv_.notify_all();
    }
    if (cancel) c->ctx.TryCancel();
  }

  void close() {
    std::shared_ptr<DownlinkCall> c;
    {
      std::lock_guard lock(mu_);
      if (cycle_.closed()) return;
      cycle_.Stop();
      // An attempt being set up cancels itself when it sees the stream closed.
      if (!starting_) c = call_;
    }
    queue.close();
    if (c) c->ctx.TryCancel();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !starting_ && !call_; });
  }

  void onMetadata(DownlinkCall* c, bool ok) {
    std::lock_guard lock(mu_);
    if (ok) cycle_.Opened(c->gen);
  }

  void onReadDone(DownlinkCall* c, bool ok) {
    if (!ok) return;  // OnDone follows with the reason
    {
      std::lock_guard lock(mu_);
      cycle_.Opened(c->gen);
      cycle_.ResetBackoff();
    }
    Counters* n = conn_->Options().counters.get();
    if (n) n->downlinksReceived.Add();
    if (!queue.push(std::move(c->msg)) && !queue.Closed()) {
      if (n) n->downlinksRefused[DownlinkRefusal::QueueFull].Add();
      log::Warning("Dropping Downlink message, buffer full", log::F("id", id_));
    }
    c->msg.Clear();
    c->StartRead(&c->msg);
  }

  void onDone(DownlinkCall* c, const grpc::Status& status) {
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
      if (call_.get() != c) return;
      call_.reset();
      // As for the send streams: the router's own cancellation is retried.
      std::weak_ptr<DownlinkState> weak = weak_from_this();
      cycle_.Ended(
          [weak] {
            if (auto s = weak.lock()) s->startAttempt();
          },
          status.error_message());
    }
  }

 private:
  void onHealthy(uint64_t gen) {
    std::lock_guard lock(mu_);
    cycle_.Healthy(gen, call_ && call_->gen == gen);
  }

  std::shared_ptr<RouterConn> conn_;
  std::weak_ptr<GatewayClient> client_;
  const std::string id_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<DownlinkCall> call_;  // guarded by mu_
  bool starting_ = false;               // guarded by mu_
  StreamCycle cycle_;                   // guarded by mu_
};

void DownlinkCall::OnReadInitialMetadataDone(bool ok) { state->onMetadata(this, ok); }
void DownlinkCall::OnReadDone(bool ok) { state->onReadDone(this, ok); }
void DownlinkCall::OnDone(const grpc::Status& status) {
  auto keep = std::move(self);
  state->onDone(this, status);
}

}  // namespace internal

// ---------------------------------------------------------------- streams

template <class Msg>
SendStream<Msg>::~SendStream() {
  Close();
}

template <class Msg>
bool SendStream<Msg>::Send(Msg msg) {
  return static_cast<internal::SendStateT<Msg>*>(state_.get())->send(std::move(msg));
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
void SendStream<Msg>::FinishClose(std::chrono::steady_clock::time_point deadline) {
  state_->finishClose(deadline);
}

template class SendStream<router::UplinkMessage>;
template class SendStream<gateway::Status>;

std::optional<router::DownlinkMessage> DownlinkQueue::TryTake() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<router::DownlinkMessage> DownlinkQueue::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

bool DownlinkQueue::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool DownlinkQueue::push(router::DownlinkMessage msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kCapacity) return false;
    queue_.push_back(std::move(msg));
    cv_.notify_all();
  }
  if (notify_) notify_();
  return true;
}

void DownlinkQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  if (notify_) notify_();
}

DownlinkStream::~DownlinkStream() {
  Close();
}
DownlinkQueue& DownlinkStream::Queue() { return state_->queue; }
void DownlinkStream::Close() { state_->close(); }
void DownlinkStream::Wait() { state_->wait(); }

// ---------------------------------------------------------------- gateway client

GatewayClient::GatewayClient(std::shared_ptr<RouterConn> conn, std::string id, std::string token,
                             bool held)
    : conn_(std::move(conn)), id_(std::move(id)), token_(std::move(token)), held_(held) {}

void GatewayClient::Release() {
  std::vector<std::function<void()>> starts;
  {
    std::lock_guard lock(mu_);
    if (!held_) return;
    held_ = false;
    starts.swap(heldStarts_);
  }
  for (auto& start : starts) start();
}

void GatewayClient::SetToken(std::string_view token) {
  std::lock_guard lock(mu_);
  token_ = token;
}

std::string GatewayClient::Token() {
  std::lock_guard lock(mu_);
  return token_;
}

void GatewayClient::addMetadata(grpc::ClientContext& ctx) {
  std::lock_guard lock(mu_);
  ctx.AddMetadata("id", id_);
  ctx.AddMetadata("token", token_);
}

template <class State, class Base>
void GatewayClient::adopt(const std::shared_ptr<State>& state,
                          std::vector<std::weak_ptr<Base>>& streams) {
  bool closed, held;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    held = held_ && !closed;
    std::erase_if(streams, [](auto& w) { return w.expired(); });
    streams.push_back(state);
    if (held) {
      std::weak_ptr<State> weak = state;
      heldStarts_.push_back([weak] {
        if (auto s = weak.lock()) s->startAttempt();
      });
    }
  }
  if (closed) state->close();
  else if (!held) state->startAttempt();
}

template <class Msg, class Prepare>
std::unique_ptr<SendStream<Msg>> GatewayClient::openSend(const char* name, StreamKind kind,
                                                         Prepare prepare) {
  auto state =
      std::make_shared<internal::SendStateT<Msg>>(conn_, weak_from_this(), id_, name, kind, prepare);
  adopt(state, sends_);
  return std::unique_ptr<SendStream<Msg>>(new SendStream<Msg>(state));
}

std::unique_ptr<UplinkStream> GatewayClient::OpenUplink() {
  return openSend<router::UplinkMessage>(
      "Uplink", StreamKind::Uplink,
      [](router::Router::Stub& stub, grpc::ClientContext* ctx, google::protobuf::Empty* resp,
         grpc::CompletionQueue* cq) { return stub.PrepareAsyncUplink(ctx, resp, cq); });
}

std::unique_ptr<StatusStream> GatewayClient::OpenStatus() {
  return openSend<gateway::Status>(
      "GatewayStatus", StreamKind::Status,
      [](router::Router::Stub& stub, grpc::ClientContext* ctx, google::protobuf::Empty* resp,
         grpc::CompletionQueue* cq) { return stub.PrepareAsyncGatewayStatus(ctx, resp, cq); });
}

std::unique_ptr<DownlinkStream> GatewayClient::OpenDownlink(std::function<void()> notify) {
  auto state = std::make_shared<internal::DownlinkState>(conn_, weak_from_this(), id_);
  state->queue.notify_ = std::move(notify);
  adopt(state, downs_);
  return std::unique_ptr<DownlinkStream>(new DownlinkStream(state));
}

void GatewayClient::Close() {
  std::vector<std::shared_ptr<internal::SendState>> sends;
  std::vector<std::shared_ptr<internal::DownlinkState>> downs;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : sends_) if (auto s = w.lock()) sends.push_back(s);
    for (auto& w : downs_) if (auto s = w.lock()) downs.push_back(s);
  }
  for (auto& s : sends) s->beginClose();
  for (auto& d : downs) d->close();
  auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  for (auto& s : sends) s->finishClose(deadline);
  for (auto& d : downs) d->wait();
}

}  // namespace ferrowick::thethingsnetwork
