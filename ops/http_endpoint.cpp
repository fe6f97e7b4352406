/*
 * Turns HTTP requests into text taken from the metrics, heartbeats, readiness and gateway source.
 * Start opens the listening socket itself, fills the context and only then starts the library's
 * daemon, which calls handle on its own thread with a pointer to that context. handle checks the
 * method, then the path, and either answers directly or passes on to serveGateways or servePage;
 * the answers all leave through respond. The context holds plain pointers, so what they point to
 * has to live until the daemon has stopped.
 */
#include "ops/http_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "fmt/format.h"
#include "fmt/ranges.h"
#include "ops/gateways_json.h"
#include "ops/status_page.h"

namespace ferrowick::ops {

namespace {

// A listening socket and the address it really got. Nothing here closes fd: whoever receives the
// value owns it.
struct Bound {
  int fd = -1;
  std::string address;
};

// IPv6 hosts get brackets so that the port stays separable and the text can go straight into a
// URL, as in "[::1]:43121". A family other than AF_INET6 is read as IPv4.
std::string addressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  port = ntohs(a.sin_port);
  return fmt::format("{}:{}", host, port);
}

// The listener is made here rather than by the library so that the address
// takes the same forms as the UDP listener's and the chosen port can be read
// back and logged.
Result<Bound> listenTCP(std::string_view bind) {
  // The last colon splits off the port: "[::1]:80" gives "[::1]" and "80". An unbracketed "::1:80"
  // gives the host "::1", which is refused below because it still holds a colon.
  auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) {
    return Unexpected(Error::New("address " + std::string(bind) + ": missing port in address"));
  }
  std::string host(bind.substr(0, colon));
  std::string port(bind.substr(colon + 1));
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return Unexpected(Error::New("address " + std::string(bind) + ": missing ']' in address"));
    }
    // A lone "[" has already failed the check for ']', so the host has at least two characters and
    // the subtraction cannot wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Unexpected(Error::New("address " + std::string(bind) + ": too many colons in address"));
  }
  // The resolver would wrap a number beyond 65535 into another port.
  if (!port.empty() && port.size() <= 9 && std::all_of(port.begin(), port.end(), ::isdigit) &&
      std::stoul(port) > 65535) {
    // The limit of nine digits keeps stoul from overflowing, even with a 32-bit unsigned long. A
    // port that is not all digits goes on to the resolver as a service name.
    return Unexpected(Error::New("address " + std::string(bind) + ": invalid port"));
  }
  addrinfo hints{};
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const char* node = host.empty() ? "::" : host.c_str();
  if (int rc = getaddrinfo(node, port.empty() ? "0" : port.c_str(), &hints, &res); rc != 0) {
    return Unexpected(Error::New("lookup " + std::string(bind) + ": " + gai_strerror(rc)));
  }
  // A name with both kinds of address is served on IPv4, wherever that stands in the list; failing
  // that, the first entry is taken.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  // The message is built first because close and freeaddrinfo may change errno. fd is negative
  // when socket itself failed, and there is then nothing to close.
  auto fail = [&](int fd) {
    std::string text = "listen tcp " + std::string(bind) + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    freeaddrinfo(res);
    return Unexpected(Error::New(std::move(text)));
  };
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(fd);
  // SO_REUSEADDR lets a restarted process bind again while connections of the last one linger in
  // TIME_WAIT; a port with a live listener is still refused.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // This has to happen before bind. It applies to an empty host alone: an explicit "[::]" keeps
  // the system's default.
  if (pick->ai_family == AF_INET6 && host.empty()) {
    int off = 0;  // "::" takes IPv4 too
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, 64) != 0) return fail(fd);
  freeaddrinfo(res);
  // With port 0 the kernel has picked a port by now, and asking the socket is the way to learn it.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Bound{fd, addressText(ss)};
}

struct Header {
  const char* name;
  const char* value;
};

// Queues one answer. The body is copied, so callers may pass a temporary or a local string.
// Destroying the response drops just this function's reference; the queued connection keeps its
// own until the answer is sent. Returning MHD_NO makes the library close the connection.
MHD_Result respond(MHD_Connection* c, unsigned status, const std::string& body, const char* type,
                   std::initializer_list<Header> headers = {}) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  for (const Header& h : headers) MHD_add_response_header(r, h.name, h.value);
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

// A query argument: present (perhaps with an empty value, "?eui" and
// "?eui=" alike) or not; the first of several.
std::optional<std::string> queryArgument(MHD_Connection* c, const char* name) {
  // A lambda without captures is needed to convert to the library's C callback, so the name and
  // the result travel through its cls pointer.
  struct Look {
    const char* name;
    std::optional<std::string> value;
  } look{name, std::nullopt};
  MHD_get_connection_values(
      c, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto& l = *static_cast<Look*>(cls);
        // The comparison minds case: "?EUI=" counts as no eui at all. MHD_YES goes on to the next
        // argument, MHD_NO below stops at the first match.
        if (std::strcmp(key, l.name) != 0) return MHD_YES;
        l.value = value ? value : "";
        return MHD_NO;
      },
      &look);
  return look.value;
}

constexpr const char* plainType = "text/plain; charset=utf-8";
constexpr const char* jsonType = "application/json";
// What a peer sent reaches these pages: no client may guess another type,
// keep a copy or frame them.
constexpr Header noSniff{"X-Content-Type-Options", "nosniff"};
constexpr Header noStore{MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"};
constexpr Header noFrames{"X-Frame-Options", "DENY"};

// Answers with one gateway or with all of them. The JSON is made inside the With callback, so that
// just finished text leaves it, and is sent afterwards.
MHD_Result serveGateways(MHD_Connection* c, const GatewaySource& source) {
  std::optional<std::string> euiText = queryArgument(c, "eui");
  std::optional<lorawan::EUI64> eui;
  if (euiText) {
    lorawan::EUI64 parsed;
    // An argument that is present but empty is parsed too and ends as a 400, rather than falling
    // back to the whole list.
    if (Error e = parsed.UnmarshalText(*euiText))
      return respond(c, MHD_HTTP_BAD_REQUEST, fmt::format("malformed eui: {}\n", e.Text()), plainType,
                     {noSniff, noStore});
    eui = parsed;
  }
  std::string body;
  bool found = false;
  source.With([&](gw::GatewayViews& views) {
    if (eui) {
      if (auto v = views.One(*eui)) {
        body = GatewayJSON(*v);
        found = true;
      }
    } else {
      body = GatewaysJSON(views.All());
      found = true;
    }
  });
  // Without an eui the callback always sets found, so false here means that it never ran. With an
  // eui it may also mean an unknown gateway; both give 404.
  if (!found) {
    if (eui) return respond(c, MHD_HTTP_NOT_FOUND, "gateway not known\n", plainType, {noSniff, noStore});
    body = "[]";  // the backends are not up yet, or no longer
  }
  return respond(c, MHD_HTTP_OK, body, jsonType, {noSniff, noStore});
}

// Requires ctx.gateways to be set, which handle checks before calling. If the callback does not
// run, views stays empty and the page is still served, with no gateways on it.
MHD_Result servePage(MHD_Connection* c, const HTTPEndpoint::Context& ctx) {
  std::optional<std::string> order = queryArgument(c, "order");
  std::vector<gw::GatewayView> views;
  ctx.gateways->With([&](gw::GatewayViews& v) { views = v.All(); });
  std::string page =
      StatusPage(views, ctx.metrics->Snapshot(), PageOrderFromQuery(order.value_or("")), ctx.clock->Now());
  return respond(c, MHD_HTTP_OK, page, "text/html; charset=utf-8",
                 {noSniff, noStore, noFrames, {"Content-Security-Policy", StatusPageSecurityPolicy}});
}

MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                  const char*, size_t* uploadSize, void** state) {
  const auto& ctx = *static_cast<const HTTPEndpoint::Context*>(cls);
  // The library calls once for the headers, then for any body; answering on
  // the first call is fine for GET, and a body is never read.
  (void)state;
  // Setting the size to zero tells the library that this piece of the body has been consumed.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  constexpr const char* plain = plainType;
  std::string_view m(method);
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404. HEAD
  // takes the same way as GET, and the library leaves out the body.
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
    return respond(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", plain);
  }
  std::string_view path(url);
  if (path == "/metrics") {
    return respond(c, MHD_HTTP_OK, ctx.metrics->Render(), "text/plain; version=0.0.4; charset=utf-8");
  }
  if (path == "/healthz") {
    std::vector<std::string> stuck = ctx.heartbeats->Stuck();
    if (stuck.empty()) return respond(c, MHD_HTTP_OK, "ok\n", plain);
    return respond(c, MHD_HTTP_SERVICE_UNAVAILABLE, fmt::format("stuck: {}\n", fmt::join(stuck, ", ")), plain);
  }
  if (path == "/readyz") {
    Readiness::Answer a = ctx.readiness->Check();
    return respond(c, a.ready ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, a.text + "\n", plain);
  }
  // Without a source both paths fall through to the 404 below, as if they did not exist.
  if (ctx.gateways && path == "/gateways") return serveGateways(c, *ctx.gateways);
  if (ctx.gateways && path == "/") return servePage(c, ctx);
  return respond(c, MHD_HTTP_NOT_FOUND, "not found\n", plain);
}

}  // namespace

Result<std::unique_ptr<HTTPEndpoint>> HTTPEndpoint::Start(std::string_view bind, const Registry& metrics,
                                                          const Readiness& readiness, Heartbeats& heartbeats,
                                                          const GatewaySource* gateways, Clock& clock) {
  auto bound = listenTCP(bind);
  if (!bound) return Unexpected(bound.error());
  std::unique_ptr<HTTPEndpoint> e(new HTTPEndpoint());
  // This must be complete before the daemon starts, since a request may arrive at once on the
  // other thread. The daemon keeps the address of ctx_, which stays put because the endpoint lives
  // on the heap and only its unique_ptr moves.
  e->ctx_ = Context{&metrics, &readiness, &heartbeats, gateways, &clock};
  e->address_ = bound->address;
  // A scrape is small and rare: one thread polls every connection, few
  // connections are allowed, and an idle one is closed after a while so that
  // a stuck client cannot hold a slot.
  e->daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &handle, &e->ctx_,
      MHD_OPTION_LISTEN_SOCKET, bound->fd, MHD_OPTION_CONNECTION_LIMIT, 16u,
      MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
  if (!e->daemon_) {
    ::close(bound->fd);
    return Unexpected(Error::New("could not start the HTTP server"));
  }
  return e;
}

// daemon_ is null when Start failed halfway. Stopping joins the serving thread before the members
// go, so no handler can still be reading ctx_.
HTTPEndpoint::~HTTPEndpoint() {
  if (daemon_) MHD_stop_daemon(daemon_);
}

}  // namespace ferrowick::ops
