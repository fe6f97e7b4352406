/*
 * Gives tests blocking helpers for watching a process from outside: an HTTP request, a
 * notification socket and a shell command. Each reports failure in its result instead of throwing
 * one of its own. FakeManager works through the process-wide environment, so a second instance
 * alive at once would take over the first one's NOTIFY_SOCKET.
 */
#include "tests/support/ops_support.h"

#include <curl/curl.h>
#include <stdio.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace ferrowick::ops::testing {

Reply Fetch(const std::string& url, const std::string& method) {
  Reply r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps a proxy set in the environment from taking the request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "x=1");
  }
  // The unary plus turns the lambda into the plain function pointer that a variadic call needs.
  // Returning less than size * n would make libcurl abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // libcurl owns this string, so it is copied before the cleanup.
    char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    if (type) r.contentType = type;
  }
  curl_easy_cleanup(c);
  return r;
}

FakeManager::FakeManager() {
  // Tells apart the sockets of one process, as the process ID does between processes.
  static std::atomic<int> serial{0};
  path_ = "/tmp/ferrowick-notify-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".sock";
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
  bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
}

FakeManager::~FakeManager() {
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string FakeManager::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "<nothing>";
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // An empty datagram gives an empty string, distinct from "<nothing>".
  return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
}

Shell RunShell(const std::string& command) {
  Shell r;
  // The parentheses make the redirection cover all of a compound command: in "a; b" it would
  // otherwise apply to b alone.
  std::string cmd = "( " + command + " ) 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace ferrowick::ops::testing
