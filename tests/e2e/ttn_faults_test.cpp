// The TTN side under faults, as an operator meets them: the real bridge
// against a router or discovery server that cannot be reached.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/e2e/process.h"

namespace ferrowick::e2e {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

// While the discovery server or router cannot be reached, each failed dial
// is a warning naming the address and the next back-off, and a signal ends
// the process at once with status 0.
TEST(TTNFaults, StartupWaitingOnTheNetworkSaysWhyAndCanBeStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {"discovery server refuses", {"--ttn-discovery-server", "127.0.0.1:%d"}, SIGTERM},
      {"router refuses", {"--ttn-discovery-server", "", "--ttn-router", "127.0.0.1:%d"}, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort(false);  // nothing listens there
    std::vector<std::string> argv{FERROWICK_BINARY, "--udp-bind", "127.0.0.1:0"};
    for (std::string a : c.args) {
      if (auto at = a.find("%d"); at != std::string::npos) a.replace(at, 2, std::to_string(port));
      argv.push_back(a);
    }
    Process p(argv);
    std::string addr = "addr=\"127.0.0.1:" + std::to_string(port) + "\"";
    auto line = p.WaitStderr([&](const std::string& l) {
      return has(l, "level=warning msg=\"could not connect to gRPC server, retrying\"") &&
             has(l, addr.c_str());
    });
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(has(*line, "backoff_ms=")) << *line;
    EXPECT_TRUE(has(*line, "error=")) << *line;
    p.Signal(c.sig);
    EXPECT_EQ(p.Wait(2s), 0);
    EXPECT_TRUE(p.WaitStderr([](const std::string& l) { return has(l, "msg=\"signal received\""); },
                             1s));
  }
}

}  // namespace
}  // namespace ferrowick::e2e
