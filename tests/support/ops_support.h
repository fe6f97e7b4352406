#pragma once

// What the operator-side tests share: a small HTTP client (libcurl's easy
// interface) and a shell command whose output is kept.

#include <chrono>
#include <string>

namespace ferrowick::ops::testing {

struct Reply {
  long status = 0;  // 0 when no answer came
  std::string contentType;
  std::string headers;  // the header lines as they came, status line included
  std::string body;
};

// `method` "GET", "HEAD", "POST"; `url` like "http://127.0.0.1:1234/metrics".
Reply Fetch(const std::string& url, const std::string& method = "GET");

struct Shell {
  int status = -1;  // exit status; -1 when the command did not exit normally
  std::string output;  // standard output and error, interleaved
};

// Plays the service manager: a unix datagram socket whose path it puts in
// NOTIFY_SOCKET for this process (and so for its children) until it ends.
class FakeManager {
 public:
  FakeManager();
  ~FakeManager();  // unsets NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;
  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }
  // The next message, or "<nothing>" after `timeout`.
  std::string Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Runs `command` with /bin/sh, its standard error joined to its output.
Shell RunShell(const std::string& command);

}  // namespace ferrowick::ops::testing
