#include "tools/localnet/localnet.h"

#include <arpa/inet.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "proto/discovery.grpc.pb.h"
#include "proto/router.grpc.pb.h"

namespace ferrowick::localnet {

namespace {

std::string quote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

std::string toJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(m, &out, opts).ok()) return "{}";
  return out;
}

std::string metaValue(const grpc::CallbackServerContext* ctx, const char* key) {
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

struct Localnet::Impl {
  Config config;
  std::string routerAddr, discoveryAddr, accountAddr;
  std::mutex outMu;
  std::mutex mu;
  std::map<std::string, std::vector<std::weak_ptr<Subscriber>>> subs;  // guarded by mu
  // The services must outlive the servers that call into them.
  std::unique_ptr<grpc::Service> routerService, discoveryService;
  std::unique_ptr<grpc::Server> routerServer, discoveryServer;
  int accountFd = -1;
  std::thread accountThread;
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

  size_t sendDownlink(const std::string& id, const router::DownlinkMessage& msg);
  void addSubscriber(const std::string& id, std::shared_ptr<Subscriber> s);
  void removeSubscriber(const std::string& id, const Subscriber* s);
  void serveAccount();
  void handleAccount(int fd);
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
    ln_->emit("{\"event\":\"subscribe\",\"id\":" + quote(id_) + ",\"token\":" + quote(token_) + "}");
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
    ln_->emit("{\"event\":\"unsubscribe\",\"id\":" + quote(id_) + ",\"token\":" + quote(token_) +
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

template <class Msg>
class Reader final : public grpc::ServerReadReactor<Msg> {
 public:
  Reader(Localnet::Impl* ln, const char* event, std::string id, std::string token)
      : ln_(ln), event_(event), id_(std::move(id)), token_(std::move(token)) {
    this->StartRead(&msg_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status::OK);
      return;
    }
    if (ln_->config.countOnly) {
      (std::is_same_v<Msg, router::UplinkMessage> ? ln_->uplinks : ln_->statuses)++;
      if (std::is_same_v<Msg, router::UplinkMessage> && !counted_) {
        counted_ = true;
        ln_->uplinkStreams++;
      }
    } else {
      ln_->emit(std::string("{\"event\":\"") + event_ + "\",\"id\":" + quote(id_) +
                ",\"token\":" + quote(token_) + ",\"message\":" + toJSON(msg_) + "}");
    }
    if constexpr (std::is_same_v<Msg, router::UplinkMessage>) {
      if (ln_->config.echoDownlink) ln_->sendDownlink(id_, echo(msg_));
    }
    msg_.Clear();
    this->StartRead(&msg_);
  }

  void OnDone() override { delete this; }

 private:
  // The downlink answering an uplink: same payload, frequency, data rate and
  // coding rate, one second after reception (the first receive window).
  static router::DownlinkMessage echo(const router::UplinkMessage& up) {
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

  Localnet::Impl* ln_;
  const char* event_;
  const std::string id_, token_;
  Msg msg_;
  bool counted_ = false;  // only the reactor's own callbacks touch it, one at a time
};

class RouterService final : public router::Router::CallbackService {
 public:
  explicit RouterService(Localnet::Impl* ln) : ln_(ln) {}

  grpc::ServerReadReactor<router::UplinkMessage>* Uplink(grpc::CallbackServerContext* ctx,
                                                         google::protobuf::Empty*) override {
    return open<router::UplinkMessage>(ctx, "uplink");
  }

  grpc::ServerReadReactor<gateway::Status>* GatewayStatus(grpc::CallbackServerContext* ctx,
                                                          google::protobuf::Empty*) override {
    return open<gateway::Status>(ctx, "status");
  }

  grpc::ServerWriteReactor<router::DownlinkMessage>* Subscribe(
      grpc::CallbackServerContext* ctx, const router::SubscribeRequest*) override {
    std::string id = metaValue(ctx, "id"), token = metaValue(ctx, "token");
    auto s = std::make_shared<Subscriber>(ln_, id, token);
    bool refused = ln_->refused(id, token);
    if (refused) refuse("subscribe", id, token);
    s->Begin(s, refused);
    return s.get();
  }

 private:
  template <class Msg>
  grpc::ServerReadReactor<Msg>* open(grpc::CallbackServerContext* ctx, const char* event) {
    std::string id = metaValue(ctx, "id"), token = metaValue(ctx, "token");
    if (ln_->refused(id, token)) {
      refuse(event, id, token);
      class Refusal final : public grpc::ServerReadReactor<Msg> {
       public:
        Refusal() { this->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused")); }
        void OnDone() override { delete this; }
      };
      return new Refusal();
    }
    return new Reader<Msg>(ln_, event, id, token);
  }

  void refuse(const char* stream, const std::string& id, const std::string& token) {
    ln_->emit(std::string("{\"event\":\"refused\",\"stream\":\"") + stream + "\",\"id\":" +
              quote(id) + ",\"token\":" + quote(token) + "}");
  }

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
      meta[key] = std::string(v.data(), v.size());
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
  std::lock_guard lock(mu);
  auto& list = subs[id];
  std::erase_if(list, [](auto& w) { return w.expired(); });
  list.push_back(s);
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

Result<std::pair<int, std::string>> listenTCP(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Unexpected(Error::New("address needs host:port: " + address));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Unexpected(Error::WithDetail("resolve " + address + ": %s", gai_strerror(rc)));
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 64) != 0) {
    std::string why = strerror(errno);
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return Unexpected(Error::WithDetail("listen " + address + ": %s", why));
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  int boundPort = 0;
  std::string bound;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    boundPort = ntohs(a->sin6_port);
    bound = "[" + std::string(buf) + "]:" + std::to_string(boundPort);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    boundPort = ntohs(a->sin_port);
    bound = std::string(buf) + ":" + std::to_string(boundPort);
  }
  return std::make_pair(fd, bound);
}

std::string reply(int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

void Localnet::Impl::serveAccount() {
  for (;;) {
    int fd = accept4(accountFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopped.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    handleAccount(fd);
    close(fd);
  }
}

void Localnet::Impl::handleAccount(int fd) {
  std::string req;
  char buf[4096];
  // Headers only; the lookups carry no body.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  auto lineEnd = req.find("\r\n");
  std::string line = req.substr(0, lineEnd);
  std::string method = line.substr(0, line.find(' '));
  auto p1 = line.find(' ');
  auto p2 = line.find(' ', p1 + 1);
  std::string path = p1 == std::string::npos ? "" : line.substr(p1 + 1, p2 - p1 - 1);

  std::string auth = "none";
  for (size_t pos = lineEnd + 2; pos < req.size();) {
    auto e = req.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string h = req.substr(pos, e - pos);
    pos = e + 2;
    auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = h.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "authorization") continue;
    std::string value = h.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    std::string scheme = value.substr(0, value.find(' '));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auth = scheme == "key" || scheme == "bearer" || scheme == "basic" ? scheme : "other";
  }
  emit("{\"event\":\"account\",\"path\":" + quote(path) + ",\"auth\":\"" + auth + "\"}");

  const std::string prefix = "/api/v2/gateways/";
  std::string out;
  const Gateway* g = nullptr;
  if (method == "GET" && path.starts_with(prefix)) g = known(path.substr(prefix.size()));
  if (g == nullptr) {
    out = reply(404, R"({"code":404,"error":"gateway not found"})");
  } else {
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
    out = reply(200, j.dump());
  }
  for (size_t off = 0; off < out.size();) {
    ssize_t n = write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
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
                                                  std::string& bound) {
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  b.RegisterService(svc);
  auto server = b.BuildAndStart();
  if (!server || port == 0) return Unexpected(Error::New("could not listen on " + address));
  bound = address.substr(0, address.rfind(':')) + ":" + std::to_string(port);
  return server;
}

}  // namespace

Result<std::unique_ptr<Localnet>> Localnet::Start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->routerService = std::make_unique<RouterService>(impl.get());
  impl->discoveryService = std::make_unique<DiscoveryService>(impl.get());

  auto rs = startServer(impl->config.router, impl->routerService.get(), impl->routerAddr);
  if (!rs) return Unexpected(rs.error());
  impl->routerServer = std::move(*rs);
  auto ds = startServer(impl->config.discovery, impl->discoveryService.get(), impl->discoveryAddr);
  if (!ds) return Unexpected(ds.error());
  impl->discoveryServer = std::move(*ds);
  auto as = listenTCP(impl->config.account);
  if (!as) return Unexpected(as.error());
  impl->accountFd = as->first;
  impl->accountAddr = as->second;
  Impl* raw = impl.get();
  impl->accountThread = std::thread([raw] { raw->serveAccount(); });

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

void Localnet::Shutdown() {
  if (impl_->stopped.exchange(true)) return;
  auto deadline = std::chrono::system_clock::now() + impl_->config.shutdownGrace;
  if (impl_->routerServer) impl_->routerServer->Shutdown(deadline);
  if (impl_->discoveryServer) impl_->discoveryServer->Shutdown(deadline);
  if (impl_->routerServer) impl_->routerServer->Wait();
  if (impl_->discoveryServer) impl_->discoveryServer->Wait();
  if (impl_->accountFd >= 0) shutdown(impl_->accountFd, SHUT_RDWR);
  if (impl_->accountThread.joinable()) impl_->accountThread.join();
  if (impl_->accountFd >= 0) close(impl_->accountFd);
  impl_->accountFd = -1;
}

}  // namespace ferrowick::localnet
