/*
 * Serves canned JSON over HTTP for local tests, with a configurable delay, forced failure or
 * silence. Start opens the listening socket and starts one thread that polls all connections. A
 * connection is accepted, read up to the end of its headers, answered by the handler, written once
 * the answer is due and then closed. That thread alone touches the connections while it runs, so
 * there is no lock; Stop wakes it through an eventfd, joins it and closes what is left.
 */
#include "tools/localnet/account_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include "fmt/format.h"
#include "gateway/udp_addr.h"

namespace ferrowick::localnet {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Beyond this many open connections new ones are closed at once: the
// stand-in must not run out of descriptors under a flood of lookups.
constexpr size_t kMaxConnections = 4096;

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// The stated length and the close header tell the client that each connection carries one answer,
// which matches writeTo ending it.
std::string response(const AccountServer::Reply& r) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nConnection: close\r\n\r\n" + r.body;
}

struct Connection {
  int fd = -1;
  std::string in;
  std::string out;  // the response once it is due
  size_t written = 0;
  bool answered = false;  // out holds the response
  SteadyTime due{};       // when the response may be written
};

}  // namespace

// Returns a listening descriptor, which the caller must close, and the address actually bound.
// Only the first address that resolves is tried. An empty host listens on all interfaces.
Result<std::pair<int, std::string>> ListenTCP(const std::string& address) {
  auto where = gateway::SplitHostPort(address);
  if (!where) return Unexpected(where.error());
  const std::string &host = where->host, &port = where->port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Unexpected(Error::WithDetail("resolve " + address + ": %s", gai_strerror(rc)));
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted server bind again while old connections on the port are still timing out.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 1024) != 0) {
    // The text is taken before the clean-up calls, which may change errno.
    std::string why = strerror(errno);
    freeaddrinfo(res);
    if (fd >= 0) close(fd);
    return Unexpected(Error::WithDetail("listen " + address + ": %s", why));
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket itself, because with port 0 the system has only now chosen the real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char buf[INET6_ADDRSTRLEN] = {};
  std::string bound;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    bound = fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    bound = fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  return std::make_pair(fd, bound);
}

struct AccountServer::Impl {
  AccountBehaviour behaviour;
  Handler handler;
  std::string addr;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread thread;
  bool stopped = false;  // touched by the owner's thread only
  std::list<Connection> conns;  // the server thread's

  // Runs after Stop has joined the thread, so neither descriptor is in use any more. Stop has
  // closed the connections by then.
  ~Impl() {
    if (listenFd >= 0) close(listenFd);
    if (wakeFd >= 0) close(wakeFd);
  }

  // Reads what has come; once the headers are complete, the answer is made
  // and becomes due after the configured delay.
  bool readFrom(Connection& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.in.append(buf, static_cast<size_t>(n));
      if (c.in.size() > 65536) return false;
      if (!c.answered && c.in.find("\r\n\r\n") != std::string::npos) {
        answer(c);
        return true;
      }
    }
  }

  void answer(Connection& c) {
    auto lineEnd = c.in.find("\r\n");
    std::string line = c.in.substr(0, lineEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the two characters from 4.
    // Without a second space the path takes the rest of the line; without any it is empty.
    auto p1 = line.find(' ');
    auto p2 = p1 == std::string::npos ? p1 : line.find(' ', p1 + 1);
    std::string method = line.substr(0, p1);
    std::string path = p1 == std::string::npos ? "" : line.substr(p1 + 1, p2 - p1 - 1);
    std::string authorization;
    for (size_t pos = lineEnd + 2; pos < c.in.size();) {
      auto e = c.in.find("\r\n", pos);
      if (e == std::string::npos || e == pos) break;
      std::string h = c.in.substr(pos, e - pos);
      pos = e + 2;
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      // Header names are case-insensitive, so they are compared in lower case.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name != "authorization") continue;
      authorization = h.substr(colon + 1);
      authorization.erase(0, authorization.find_first_not_of(' '));
    }
    // Called even when the answer is then replaced or withheld, so the handler sees each request.
    // It runs on the server thread: while it works, all other connections wait.
    Reply r = handler(method, path, authorization);
    if (behaviour.failStatus != 0) r = Reply{behaviour.failStatus, R"({"error":"failing on purpose"})"};
    c.answered = true;
    if (behaviour.neverAnswer) return;  // out stays empty: nothing is ever written
    c.out = response(r);
    c.due = std::chrono::steady_clock::now() + behaviour.delay;
  }

  // False once the connection is done with.
  bool writeTo(Connection& c) {
    while (c.written < c.out.size()) {
      ssize_t n = write(c.fd, c.out.data() + c.written, c.out.size() - c.written);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.written += static_cast<size_t>(n);
    }
    return false;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> order;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      // Waits without limit unless an answer is pending; then the earliest due time decides.
      int timeout = -1;
      fds.clear();
      order.clear();
      // The order matters below: slot 0 is the wake-up, slot 1 the listener, and slot i + 2
      // belongs to order[i].
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      for (auto& c : conns) {
        short events = POLLIN;
        if (c.answered && !c.out.empty()) {
          if (c.due <= now) {
            events |= POLLOUT;
          } else {
            // Rounded up, so that 0.3 ms left waits 1 ms instead of waking early and spinning with
            // a timeout of 0.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(c.due - now).count();
            if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
          }
        }
        fds.push_back({c.fd, events, 0});
        order.push_back(&c);
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;  // stop
      if (fds[1].revents & POLLIN) {
        // Takes all waiting clients until accept fails, which needs the listener to be
        // non-blocking. The list keeps its elements in place as it grows, so the pointers in order
        // stay valid.
        for (;;) {
          int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          if (conns.size() >= kMaxConnections) {
            close(fd);
            continue;
          }
          conns.emplace_back();
          conns.back().fd = fd;
        }
      }
      // Covers only the connections that were polled; those just accepted follow in the next
      // round.
      for (size_t i = 0; i < order.size(); i++) {
        Connection& c = *order[i];
        short rev = fds[i + 2].revents;
        bool keep = true;
        // Hang-ups and errors also go through read, which then reports the end or the failure.
        if (rev & (POLLIN | POLLHUP | POLLERR)) keep = readFrom(c);
        if (keep && (rev & POLLOUT)) keep = writeTo(c);
        if (!keep) {
          close(c.fd);
          // Only marked here and removed after the loop, as order still points into the list.
          c.fd = -1;
        }
      }
      conns.remove_if([](const Connection& c) { return c.fd < 0; });
    }
  }
};

Result<std::unique_ptr<AccountServer>> AccountServer::Start(const std::string& address,
                                                            AccountBehaviour behaviour,
                                                            Handler handler) {
  auto l = ListenTCP(address);
  if (!l) return Unexpected(l.error());
  auto impl = std::make_unique<Impl>();
  impl->behaviour = behaviour;
  impl->handler = std::move(handler);
  impl->listenFd = l->first;
  impl->addr = l->second;
  fcntl(impl->listenFd, F_SETFL, fcntl(impl->listenFd, F_GETFL) | O_NONBLOCK);
  impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The object stays at this address when the unique_ptr moves into the AccountServer, so the
  // thread can keep the plain pointer until Stop joins it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<AccountServer>(new AccountServer(std::move(impl)));
}

AccountServer::AccountServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AccountServer::~AccountServer() { Stop(); }

const std::string& AccountServer::Addr() const { return impl_->addr; }

// May be called again, as the destructor does, and then returns at once. It must not be called
// from the handler, which runs on the thread being joined.
void AccountServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // An eventfd takes writes of exactly eight bytes; the non-zero count makes it readable and ends
  // run.
  uint64_t one = 1;
  (void)!write(impl_->wakeFd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  // The thread is gone, so its connections may be touched here, including those left without an
  // answer.
  for (auto& c : impl_->conns) close(c.fd);
  impl_->conns.clear();
}

}  // namespace ferrowick::localnet
