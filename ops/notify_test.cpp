#include "ops/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace ferrowick::ops {
namespace {

// Plays the service manager: a unix datagram socket named in NOTIFY_SOCKET.
class FakeManager {
 public:
  FakeManager() {
    path_ = ::testing::TempDir() + "/notify-" + std::to_string(getpid()) + ".sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeManager() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Bound() const { return bound_; }
  std::string Receive() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SystemNotifier, SendsStatesToTheManagersSocket) {
  FakeManager m;
  ASSERT_TRUE(m.Bound());
  SystemNotifier().Notify("READY=1\nSTATUS=gateways 0, uplinks forwarded 0");
  EXPECT_EQ(m.Receive(), "READY=1\nSTATUS=gateways 0, uplinks forwarded 0");
  SystemNotifier().Notify("STOPPING=1");
  EXPECT_EQ(m.Receive(), "STOPPING=1");
}

TEST(SystemNotifier, WatchdogIntervalComesFromTheManager) {
  FakeManager m;
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::nullopt);
  ::setenv("WATCHDOG_USEC", "3000000", 1);
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::optional<Duration>(std::chrono::seconds(3)));
  // Meant for another process: not ours to answer.
  ::setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::nullopt);
  ::setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::optional<Duration>(std::chrono::seconds(3)));
}

TEST(SystemNotifier, WithoutManagerDoesNothing) {
  ::unsetenv("NOTIFY_SOCKET");
  SystemNotifier().Notify("READY=1");  // must neither fail nor block
  EXPECT_EQ(SystemNotifier().WatchdogInterval(), std::nullopt);
}

}  // namespace
}  // namespace ferrowick::ops
