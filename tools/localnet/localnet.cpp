#include "tools/localnet/localnet.h"

#include <arpa/inet.h>
#include <google/protobuf/util/json_util.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hex.h"
#include "gateway/udp_addr.h"
#include "proto/discovery.grpc.pb.h"
#include "proto/router.grpc.pb.h"
#include "common/grpc_deadline.h"

namespace ferrowick::localnet {

std::string TokenPrint(std::string_view token) {
  if (token.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8)
    return "sha256:?";
  return "sha256:" + HexEncode(std::span<const uint8_t>(digest, 8));
}

namespace {

std::string quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// A token as the event lines show it.
std::string quoteToken(std::string_view token) { return quote(TokenPrint(token)); }

std::string toJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(m, &out, opts).ok()) return "{}";
  return out;
}

std::string metaValue(const grpc::ServerContextBase* ctx, const char* key) {
  auto it = ctx->client_metadata().find(key);
  if (it == ctx->client_metadata().end()) return "";
  return std::string(it->second.data(), it->second.size());
}

std::optional<double> number(std::string_view v) {
  try {
    size_t used = 0;
    double d = std::stod(std::string(v), &used);
    if (used != v.size()) return std::nullopt;
    return d;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Result<Gateway> ParseGateway(std::string_view text) {
  Gateway g;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == text.npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == item.npos) return Unexpected(Error::New("gateway: missing '=' in " + std::string(item)));
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    auto num = [&](std::optional<double>& dst) -> Error {
      dst = number(value);
      if (!dst) return Error::New("gateway: " + std::string(key) + " is not a number");
      return {};
    };
    Error err;
    if (key == "id") g.id = value;
    else if (key == "token") g.token = value;
    else if (key == "key") g.key = value;
    else if (key == "access-token") g.accessToken = std::string(value);
    else if (key == "lat") err = num(g.latitude);
    else if (key == "lng") err = num(g.longitude);
    else if (key == "alt") err = num(g.altitude);
    else if (key == "brand") g.brand = std::string(value);
    else if (key == "model") g.model = std::string(value);
    else if (key == "description") g.description = std::string(value);
    else err = Error::New("gateway: unknown key " + std::string(key));
    if (err) return Unexpected(err);
  }
  if (g.id.empty()) return Unexpected(Error::New("gateway: id is required"));
  return g;
}

class Subscriber;
class UplinkCalls;

struct Localnet::Impl {
  // Out of line, where UplinkCalls is complete.
  ~Impl();

  Config config;
  std::string routerAddr, discoveryAddr, accountAddr;
  std::mutex outMu;
  std::mutex mu;
  std::map<std::string, std::vector<std::weak_ptr<Subscriber>>> subs;  // guarded by mu
  // Echoes for gateways that had no Subscribe stream yet: a bridge opens a
  // new gateway's streams together, so its first uplink can come before its
  // subscription. A few per gateway, handed over when it subscribes.
  std::map<std::string, std::vector<router::DownlinkMessage>> heldEchoes;  // guarded by mu
  // The services must outlive the servers that call into them, and the
  // Uplink queues the router server they are registered with.
  std::unique_ptr<grpc::Service> routerService, discoveryService;
  std::unique_ptr<UplinkCalls> uplinkCalls;
  std::unique_ptr<grpc::Server> routerServer, discoveryServer;
  std::unique_ptr<AccountServer> accountServer;
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> uplinks{0}, statuses{0}, uplinkStreams{0};

  void emit(const std::string& line) {
    std::lock_guard lock(outMu);
    if (config.out) config.out(line);
  }

  const Gateway* known(const std::string& id) const {
    for (const auto& g : config.gateways) {
      if (g.id == id) return &g;
    }
    return nullptr;
  }

  bool refused(const std::string& id, const std::string& token) const {
    const Gateway* g = known(id);
    return g != nullptr && g->token != token;
  }

  void refuse(const char* stream, const std::string& id, const std::string& token) {
    emit(std::string("{\"event\":\"refused\",\"stream\":\"") + stream + "\",\"id\":" +
         quote(id) + ",\"token\":" + quoteToken(token) + "}");
  }

  // One message of an uplink or status stream: its line, or with countOnly
  // one more in count.
  void report(const char* event, std::atomic<uint64_t>& count, const std::string& id,
              const std::string& token, const google::protobuf::Message& msg) {
    if (config.countOnly) {
      count++;
      return;
    }
    emit(std::string("{\"event\":\"") + event + "\",\"id\":" + quote(id) +
         ",\"token\":" + quoteToken(token) + ",\"message\":" + toJSON(msg) + "}");
  }

  size_t sendDownlink(const std::string& id, const router::DownlinkMessage& msg);
  void echo(const std::string& id, router::DownlinkMessage msg);
  void stop();
  void addSubscriber(const std::string& id, std::shared_ptr<Subscriber> s);
  void removeSubscriber(const std::string& id, const Subscriber* s);
  AccountServer::Reply handleAccount(const std::string& method, const std::string& path,
                                     const std::string& authorization);
};

// One Subscribe call; lives until gRPC reports it done.
class Subscriber final : public grpc::ServerWriteReactor<router::DownlinkMessage> {
 public:
  Subscriber(Localnet::Impl* ln, std::string id, std::string token)
      : ln_(ln), id_(std::move(id)), token_(std::move(token)) {}

  // Keeps itself until OnDone. A refused call is finished at once and never
  // counts as a subscription.
  void Begin(std::shared_ptr<Subscriber> self, bool refused) {
    self_ = self;
    refused_ = refused;
    if (refused) {
      Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused"));
      return;
    }
    ln_->addSubscriber(id_, self);
    ln_->emit("{\"event\":\"subscribe\",\"id\":" + quote(id_) + ",\"token\":" + quoteToken(token_) + "}");
    // Lets the client see the stream is up before the first downlink.
    StartSendInitialMetadata();
  }

  void Send(const router::DownlinkMessage& msg) {
    {
      std::lock_guard lock(mu_);
      if (cancelled_ || finishCalled_) return;
      queue_.push_back(msg);
      if (writing_) return;
      writing_ = true;
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    StartWrite(&current_);
  }

  void OnWriteDone(bool ok) override {
    bool write = false, finish = false;
    {
      std::lock_guard lock(mu_);
      if (!ok || cancelled_) {
        writing_ = false;
        if (!finishCalled_) finishCalled_ = finish = true;
      } else if (!queue_.empty()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
        write = true;
      } else {
        writing_ = false;
      }
    }
    if (write) StartWrite(&current_);
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnCancel() override {
    bool finish = false;
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      if (!writing_ && !finishCalled_) finishCalled_ = finish = true;
    }
    if (finish) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    if (refused_) {
      self_.reset();
      return;
    }
    ln_->removeSubscriber(id_, this);
    ln_->emit("{\"event\":\"unsubscribe\",\"id\":" + quote(id_) + ",\"token\":" + quoteToken(token_) +
              "}");
    self_.reset();  // may delete this
  }

 private:
  Localnet::Impl* ln_;
  const std::string id_, token_;
  std::shared_ptr<Subscriber> self_;
  bool refused_ = false;
  std::mutex mu_;
  std::deque<router::DownlinkMessage> queue_;  // guarded by mu_
  router::DownlinkMessage current_;
  bool writing_ = false;       // guarded by mu_
  bool cancelled_ = false;     // guarded by mu_
  bool finishCalled_ = false;  // guarded by mu_
};

namespace {

// The downlink answering an uplink: same payload, frequency, data rate and
// coding rate, one second after reception (the first receive window).
router::DownlinkMessage echoOf(const router::UplinkMessage& up) {
  router::DownlinkMessage down;
  down.set_payload(up.payload());
  const auto& lw = up.protocol_metadata().lorawan();
  auto* tx = down.mutable_protocol_configuration()->mutable_lorawan();
  tx->set_modulation(lw.modulation());
  tx->set_data_rate(lw.data_rate());
  tx->set_bit_rate(lw.bit_rate());
  tx->set_coding_rate(lw.coding_rate());
  auto* gc = down.mutable_gateway_configuration();
  gc->set_timestamp(up.gateway_metadata().timestamp() + 1'000'000);
  gc->set_frequency(up.gateway_metadata().frequency());
  gc->set_rf_chain(0);
  gc->set_power(14);
  return down;
}

using AsyncUplinkService = router::Router::WithAsyncMethod_Uplink<router::Router::Service>;

}  // namespace

// One GatewayStatus call; deletes itself when gRPC reports it done.
class StatusReader final : public grpc::ServerReadReactor<::gateway::Status> {
 public:
  StatusReader(Localnet::Impl* ln, std::string id, std::string token)
      : ln_(ln), id_(std::move(id)), token_(std::move(token)) {
    StartRead(&msg_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    ln_->report("status", ln_->statuses, id_, token_, msg_);
    msg_.Clear();
    StartRead(&msg_);
  }

  void OnDone() override { delete this; }

 private:
  Localnet::Impl* ln_;
  const std::string id_, token_;
  ::gateway::Status msg_;
};

// A completion queue of Uplink calls and the one thread that drains it.
struct UplinkQueue {
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::thread thread;
  // gRPC aborts the process when an operation starts on a queue that is shut
  // down, so every start checks open under mu, and the queue is shut down
  // under it too.
  std::mutex mu;
  bool open = true;  // guarded by mu
};

// Serves Uplink with gRPC's async API. Debian's gRPC checks every completion
// against all tags outstanding on its queue; the callback API's one queue for
// the whole process made that check the cost of every message once there
// were tens of thousands of streams. Every Uplink call keeps a read
// outstanding, so a queue's list is as long as its share of the streams:
// with 4 queues and 20,000 gateways the check took 41 % of the transport's
// one thread and the router fell behind its client. Enough queues, each with
// a thread of its own, keep each list to a few hundred.
class UplinkCalls {
 public:
  UplinkCalls(Localnet::Impl* ln, AsyncUplinkService* service) : ln_(ln), service_(service) {}

  // Before the router server is built.
  void AddQueues(grpc::ServerBuilder& builder) {
    for (int i = 0; i < kQueues; i++) {
      queues_.push_back(std::make_unique<UplinkQueue>());
      queues_.back()->cq = builder.AddCompletionQueue();
    }
  }

  // After the router server has started.
  void Start() {
    for (size_t i = 0; i < queues_.size(); i++) {
      UplinkQueue& q = *queues_[i];
      for (int n = 0; n < kWaiting; n++) Request(q);
      q.thread = std::thread([&q] { drain(q); });
      pthread_setname_np(q.thread.native_handle(), ("uplink-cq-" + std::to_string(i)).c_str());
    }
  }

  // Only once Server::Shutdown has returned, and before the queues are
  // destroyed: nothing new starts from here on, and every call still alive
  // is deleted as its last tag comes back. Idempotent.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& q : queues_) {
      std::lock_guard lock(q->mu);
      q->open = false;
      q->cq->Shutdown();
    }
    for (auto& q : queues_) {
      if (q->thread.joinable()) q->thread.join();
      else drain(*q);  // the server never started
    }
  }

  // Asks for one more Uplink call, announced on notify. The call itself goes
  // to the queues in turn: all streams of one connection are announced on the
  // same queue.
  void Request(UplinkQueue& notify);

 private:
  static constexpr int kQueues = 32;
  // Calls waiting for a client, per queue; each one that arrives is replaced
  // at once, so a burst of new streams waits only for the accepting thread.
  static constexpr int kWaiting = 16;

  static void drain(UplinkQueue& q);

  Localnet::Impl* const ln_;
  AsyncUplinkService* const service_;
  std::vector<std::unique_ptr<UplinkQueue>> queues_;  // fixed once Start has run
  std::atomic<size_t> next_{0};
  bool stopped_ = false;  // only the thread that stops the stand-in touches it
};

// One Uplink call, from its request until its last tag is back. It has one
// operation outstanding at any time, its own address as the tag: whichever
// thread takes that tag owns the call until it starts the next operation.
class UplinkCall {
 public:
  UplinkCall(UplinkCalls& calls, Localnet::Impl* ln, UplinkQueue& notify, UplinkQueue& home)
      : calls_(calls), ln_(ln), notify_(notify), home_(home) {}

  // Starts the request; false (and nothing outstanding) when notify is closed.
  bool Request(AsyncUplinkService& service) {
    std::lock_guard lock(notify_.mu);
    if (!notify_.open) return false;
    service.RequestUplink(&ctx_, &reader_, home_.cq.get(), notify_.cq.get(), this);
    return true;
  }

  // The outstanding operation has completed; may delete this.
  void Proceed(bool ok) {
    switch (step_) {
      case Step::Accept:
        if (!ok) break;  // the server is shutting down
        calls_.Request(notify_);
        accept();
        return;
      case Step::Read:
        if (!ok) {
          // The client is done, or the call was cancelled.
          if (!ln_->config.countOnly) {
            ln_->emit("{\"event\":\"uplink_end\",\"id\":" + quote(id_) + ",\"token\":" +
                      quoteToken(token_) + ",\"messages\":" + std::to_string(messages_) + "}");
          }
          finish(grpc::Status::OK);
          return;
        }
        received();
        read();
        return;
      case Step::Finish:
        break;
    }
    delete this;
  }

 private:
  enum class Step { Accept, Read, Finish };

  void accept() {
    id_ = metaValue(&ctx_, "id");
    token_ = metaValue(&ctx_, "token");
    if (ln_->refused(id_, token_)) {
      ln_->refuse("uplink", id_, token_);
      finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused"));
      return;
    }
    read();
  }

  void received() {
    messages_++;
    ln_->report("uplink", ln_->uplinks, id_, token_, msg_);
    if (ln_->config.countOnly && !counted_) {
      counted_ = true;
      ln_->uplinkStreams++;
    }
    if (ln_->config.echoDownlink) ln_->echo(id_, echoOf(msg_));
    msg_.Clear();
  }

  void read() {
    step_ = Step::Read;
    if (!start([&] { reader_.Read(&msg_, this); })) delete this;
  }

  void finish(const grpc::Status& status) {
    step_ = Step::Finish;
    bool started = start([&] {
      if (status.ok()) reader_.Finish(google::protobuf::Empty(), status, this);
      else reader_.FinishWithError(status, this);
    });
    if (!started) delete this;
  }

  // Starts an operation whose tag comes back on home_; false when home_ is
  // closed, and the call has to end without it.
  template <class Op>
  bool start(Op op) {
    std::lock_guard lock(home_.mu);
    if (!home_.open) return false;
    op();
    return true;
  }

  UplinkCalls& calls_;
  Localnet::Impl* const ln_;
  UplinkQueue& notify_;
  UplinkQueue& home_;
  Step step_ = Step::Accept;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReader<google::protobuf::Empty, router::UplinkMessage> reader_{&ctx_};
  router::UplinkMessage msg_;
  std::string id_, token_;
  uint64_t messages_ = 0;
  bool counted_ = false;
};

void UplinkCalls::Request(UplinkQueue& notify) {
  UplinkQueue& home = *queues_[next_++ % queues_.size()];
  auto* call = new UplinkCall(*this, ln_, notify, home);
  if (!call->Request(*service_)) delete call;
}

void UplinkCalls::drain(UplinkQueue& q) {
  void* tag = nullptr;
  bool ok = false;
  while (q.cq->Next(&tag, &ok)) static_cast<UplinkCall*>(tag)->Proceed(ok);
}

class RouterService final
    : public router::Router::WithCallbackMethod_GatewayStatus<
          router::Router::WithCallbackMethod_Subscribe<AsyncUplinkService>> {
 public:
  explicit RouterService(Localnet::Impl* ln) : ln_(ln) {}

  grpc::ServerReadReactor<::gateway::Status>* GatewayStatus(grpc::CallbackServerContext* ctx,
                                                          google::protobuf::Empty*) override {
    std::string id = metaValue(ctx, "id"), token = metaValue(ctx, "token");
    if (ln_->refused(id, token)) {
      ln_->refuse("status", id, token);
      class Refusal final : public grpc::ServerReadReactor<::gateway::Status> {
       public:
        Refusal() { Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused")); }
        void OnDone() override { delete this; }
      };
      return new Refusal();
    }
    return new StatusReader(ln_, id, token);
  }

  grpc::ServerWriteReactor<router::DownlinkMessage>* Subscribe(
      grpc::CallbackServerContext* ctx, const router::SubscribeRequest*) override {
    std::string id = metaValue(ctx, "id"), token = metaValue(ctx, "token");
    auto s = std::make_shared<Subscriber>(ln_, id, token);
    bool refused = ln_->refused(id, token);
    if (refused) ln_->refuse("subscribe", id, token);
    s->Begin(s, refused);
    return s.get();
  }

 private:
  Localnet::Impl* ln_;
};

class DiscoveryService final : public discovery::Discovery::CallbackService {
 public:
  explicit DiscoveryService(Localnet::Impl* ln) : ln_(ln) {}

  grpc::ServerUnaryReactor* Get(grpc::CallbackServerContext* ctx,
                                const discovery::GetRequest* req,
                                discovery::Announcement* resp) override {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key.starts_with("grpc-") || key == "user-agent" || key.starts_with(":")) continue;
      std::string value(v.data(), v.size());
      meta[key] = key == "token" ? TokenPrint(value) : value;
    }
    ln_->emit("{\"event\":\"discovery\",\"metadata\":" + meta.dump() +
              ",\"request\":" + toJSON(*req) + "}");
    auto* reactor = ctx->DefaultReactor();
    if (req->service_name() == "router" && req->id() == ln_->config.routerID) {
      resp->set_net_address(ln_->routerAddr);
      reactor->Finish(grpc::Status::OK);
    } else {
      reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND,
                                   "no " + req->service_name() + " with id " + req->id()));
    }
    return reactor;
  }

 private:
  Localnet::Impl* ln_;
};

void Localnet::Impl::addSubscriber(const std::string& id, std::shared_ptr<Subscriber> s) {
  std::vector<router::DownlinkMessage> held;
  {
    std::lock_guard lock(mu);
    auto& list = subs[id];
    std::erase_if(list, [](auto& w) { return w.expired(); });
    list.push_back(s);
    if (auto it = heldEchoes.find(id); it != heldEchoes.end()) {
      held = std::move(it->second);
      heldEchoes.erase(it);
    }
  }
  for (auto& m : held) s->Send(m);
}

void Localnet::Impl::echo(const std::string& id, router::DownlinkMessage msg) {
  constexpr size_t heldPerGateway = 8;
  {
    std::lock_guard lock(mu);
    auto it = subs.find(id);
    bool subscribed = it != subs.end() && std::any_of(it->second.begin(), it->second.end(),
                                                      [](auto& w) { return !w.expired(); });
    if (!subscribed) {
      auto& held = heldEchoes[id];
      if (held.size() < heldPerGateway) held.push_back(std::move(msg));
      return;
    }
  }
  sendDownlink(id, msg);
}

void Localnet::Impl::removeSubscriber(const std::string& id, const Subscriber* s) {
  std::lock_guard lock(mu);
  auto it = subs.find(id);
  if (it == subs.end()) return;
  std::erase_if(it->second, [&](auto& w) {
    auto p = w.lock();
    return !p || p.get() == s;
  });
}

size_t Localnet::Impl::sendDownlink(const std::string& id, const router::DownlinkMessage& msg) {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mu);
    auto it = subs.find(id);
    if (it != subs.end()) {
      for (auto& w : it->second) {
        if (auto p = w.lock()) targets.push_back(std::move(p));
      }
    }
  }
  for (auto& t : targets) t->Send(msg);
  return targets.size();
}

// ---------------------------------------------------------------- account server

namespace {

// The decoded "user" of HTTP basic authorisation (a client ID, no secret).
std::string basicUser(std::string_view credentials) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : credentials) {
    auto v = alphabet.find(c);
    if (v == std::string::npos) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out.substr(0, out.find(':'));
}

}  // namespace

AccountServer::Reply Localnet::Impl::handleAccount(const std::string& method,
                                                   const std::string& path,
                                                   const std::string& authorization) {
  std::string auth = "none", principal;
  if (!authorization.empty()) {
    std::string scheme = authorization.substr(0, authorization.find(' '));
    std::string value =
        authorization.find(' ') == std::string::npos ? "" : authorization.substr(authorization.find(' ') + 1);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auth = scheme == "key" || scheme == "bearer" || scheme == "basic" ? scheme : "other";
    if (auth == "basic") {
      principal = basicUser(value);
    } else {
      // Whose credential it is: the ID of the known gateway it belongs to.
      principal = "unknown";
      for (const auto& g : config.gateways) {
        if ((auth == "bearer" && !g.token.empty() && g.token == value) ||
            (auth == "key" && !g.key.empty() && g.key == value)) {
          principal = g.id;
        }
      }
    }
  }
  emit("{\"event\":\"account\",\"path\":" + quote(path) + ",\"auth\":\"" + auth +
       "\",\"principal\":" + quote(principal) + "}");

  const std::string prefix = "/api/v2/gateways/";
  const Gateway* g = nullptr;
  if (method == "GET" && path.starts_with(prefix)) g = known(path.substr(prefix.size()));
  if (g == nullptr && config.accountKnowsAll && method == "GET" && path.starts_with(prefix)) {
    nlohmann::ordered_json j;
    j["id"] = path.substr(prefix.size());
    j["attributes"] = nlohmann::ordered_json::object();
    return {200, j.dump()};
  }
  if (g == nullptr) return {404, R"({"code":404,"error":"gateway not found"})"};
  if (g->accountReply) return {200, *g->accountReply};
  nlohmann::ordered_json j;
  j["id"] = g->id;
  if (g->accessToken) j["token"] = {{"access_token", *g->accessToken}};
  if (g->latitude || g->longitude) {
    j["location"] = {{"lat", g->latitude.value_or(0)}, {"lng", g->longitude.value_or(0)}};
  }
  if (g->altitude) j["altitude"] = *g->altitude;
  nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
  if (g->brand) attrs["brand"] = *g->brand;
  if (g->model) attrs["model"] = *g->model;
  if (g->description) attrs["description"] = *g->description;
  j["attributes"] = attrs;
  return {200, j.dump()};
}

// ---------------------------------------------------------------- lifecycle

Localnet::Localnet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Localnet::~Localnet() { Shutdown(); }

const std::string& Localnet::RouterAddr() const { return impl_->routerAddr; }
const std::string& Localnet::DiscoveryAddr() const { return impl_->discoveryAddr; }
const std::string& Localnet::AccountAddr() const { return impl_->accountAddr; }

Localnet::Counts Localnet::Received() const {
  return {impl_->uplinks.load(), impl_->statuses.load(), impl_->uplinkStreams.load()};
}

namespace {

Result<std::unique_ptr<grpc::Server>> startServer(const std::string& address, grpc::Service* svc,
                                                  std::string& bound,
                                                  UplinkCalls* uplinkCalls = nullptr,
                                                  std::chrono::milliseconds pingFloor = {}) {
  auto where = gateway::SplitHostPort(address);
  if (!where) return Unexpected(where.error());
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  b.RegisterService(svc);
  if (pingFloor.count() > 0) {
    b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                         static_cast<int>(pingFloor.count()));
  }
  if (uplinkCalls) uplinkCalls->AddQueues(b);
  auto server = b.BuildAndStart();
  if (!server || port == 0) return Unexpected(Error::New("could not listen on " + address));
  // gRPC gives back the port alone; the host stays as it was asked for.
  const std::string& host = where->host;
  bound = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
  return server;
}

}  // namespace

Result<std::unique_ptr<Localnet>> Localnet::Start(Config config) {
  // The distribution's Abseil tracks lock order in one process-wide graph
  // under a global lock: with tens of thousands of streams that was a
  // bottleneck of its own.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  auto router = std::make_unique<RouterService>(impl.get());
  impl->uplinkCalls = std::make_unique<UplinkCalls>(impl.get(), router.get());
  impl->routerService = std::move(router);
  impl->discoveryService = std::make_unique<DiscoveryService>(impl.get());

  auto rs = startServer(impl->config.router, impl->routerService.get(), impl->routerAddr,
                        impl->uplinkCalls.get(), impl->config.routerPingFloor);
  if (!rs) return Unexpected(rs.error());
  impl->routerServer = std::move(*rs);
  impl->uplinkCalls->Start();
  auto ds = startServer(impl->config.discovery, impl->discoveryService.get(), impl->discoveryAddr);
  if (!ds) return Unexpected(ds.error());
  impl->discoveryServer = std::move(*ds);
  Impl* raw = impl.get();
  auto as = AccountServer::Start(
      impl->config.account, impl->config.accountBehaviour,
      [raw](const std::string& method, const std::string& path, const std::string& auth) {
        return raw->handleAccount(method, path, auth);
      });
  if (!as) return Unexpected(as.error());
  impl->accountServer = std::move(*as);
  impl->accountAddr = impl->accountServer->Addr();

  raw->emit("{\"event\":\"ready\",\"router\":" + quote(raw->routerAddr) +
            ",\"discovery\":" + quote(raw->discoveryAddr) + ",\"account\":" +
            quote(raw->accountAddr) + "}");
  return std::unique_ptr<Localnet>(new Localnet(std::move(impl)));
}

Result<size_t> Localnet::HandleInputLine(std::string_view line) {
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("id") || !doc["id"].is_string() ||
      !doc.contains("message") || !doc["message"].is_object()) {
    return Unexpected(Error::New("input: want {\"id\": ..., \"message\": {...}}"));
  }
  router::DownlinkMessage msg;
  auto st = google::protobuf::util::JsonStringToMessage(doc["message"].dump(), &msg);
  if (!st.ok()) return Unexpected(Error::WithDetail("input: message: %s", std::string(st.message())));
  return impl_->sendDownlink(doc["id"].get<std::string>(), msg);
}

void Localnet::Shutdown() { impl_->stop(); }

Localnet::Impl::~Impl() { stop(); }

void Localnet::Impl::stop() {
  if (stopped.exchange(true)) return;
  auto deadline = GRPCDeadlineAfter(config.shutdownGrace);
  if (routerServer) routerServer->Shutdown(deadline);
  if (discoveryServer) discoveryServer->Shutdown(deadline);
  // Only now: while the router server shuts down, its Uplink calls still
  // need their queues to end on.
  if (uplinkCalls) uplinkCalls->Stop();
  if (routerServer) routerServer->Wait();
  if (discoveryServer) discoveryServer->Wait();
  if (accountServer) accountServer->Stop();
}

}  // namespace ferrowick::localnet
