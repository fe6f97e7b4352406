// The operator's side of the real bridge: its metrics endpoint read by the
// real promtool and Prometheus server, readiness during start-up, and the
// service manager's notifications.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "ops/test_support.h"
#include "tests/ops/stack.h"

namespace ferrowick::ops::testing {
namespace {

using namespace std::chrono_literals;

TEST(OperatorEndpoint, PromtoolAndPrometheusReadTheBridge) {
  Localnet net;
  Bridge bridge(net);
  ASSERT_TRUE(bridge.WaitListening());
  e2e::Process sim({GWSIM_BINARY, "--bridge", "127.0.0.1:" + std::to_string(bridge.udpPort), "--count", "7",
                    "--rate", "50", "--stat-interval", "0", "--pull-interval", "0"});
  // The simulator must have finished before the metrics are read, or the count of seven could
  // still be growing.
  ASSERT_EQ(sim.Wait(30s), 0);

  auto m = Fetch("http://" + bridge.metricsAddr + "/metrics");
  ASSERT_EQ(m.status, 200);
  // The bridge's pid in the name keeps test runs in the same temporary directory apart.
  std::string path = ::testing::TempDir() + "/bridge-metrics-" + std::to_string(bridge.proc->Pid()) + ".txt";
  std::ofstream(path) << m.body;
  auto check = RunShell("promtool check metrics < " + path);
  EXPECT_EQ(check.status, 0) << check.output;
  // Silence is required as well as status 0, so a remark from promtool about naming or help text
  // fails the test too.
  EXPECT_EQ(check.output, "") << m.body;

  Prometheus prom(bridge.metricsAddr);
  ASSERT_FALSE(prom.Address().empty());
  EXPECT_EQ(prom.QueryUntil("up{job=\"ferrowick\"}", 1), 1);
  EXPECT_EQ(prom.QueryUntil("ferrowick_build_info{version=\"" FERROWICK_VERSION "\"}", 1), 1);
  // Seven frames sent, seven counted, as the server stored them.
  EXPECT_EQ(prom.QueryUntil("ferrowick_uplinks_received_total", 7), 7);
  EXPECT_EQ(prom.QueryUntil("ferrowick_uplinks_forwarded_total", 7), 7);
  // The sum folds the per-reason series into a single value, so a drop for any reason would show.
  EXPECT_EQ(prom.QueryUntil("sum(ferrowick_uplinks_dropped_total)", 0), 0);
}

TEST(OperatorEndpoint, AnswersHealthWhileStartUpWaitsForTheRouter) {
  // Nothing listens there: the start-up keeps trying to reach discovery.
  int closed = e2e::FreePort(false);
  e2e::Process bridge({FERROWICK_BINARY, "--metrics-bind", "127.0.0.1:0", "--udp-bind", "127.0.0.1:0",
                       "--ttn-discovery-server", "127.0.0.1:" + std::to_string(closed)});
  auto line = bridge.WaitStderr(
      [](const std::string& l) { return l.find("msg=\"metrics endpoint listening\"") != std::string::npos; });
  ASSERT_TRUE(line);
  // The bridge was given port 0, so its log line is the only place to learn the real one. The 6
  // skips the characters of addr=" and the next quote ends the value.
  std::string addr = line->substr(line->find("addr=\"") + 6);
  addr = addr.substr(0, addr.find('"'));
  // Waiting for this line makes sure start-up has got as far as dialling, so the readiness answer
  // below describes that state.
  ASSERT_TRUE(bridge.WaitStderr(
      [](const std::string& l) { return l.find("connecting to discovery server") != std::string::npos; }));
  EXPECT_EQ(Fetch("http://" + addr + "/healthz").status, 200);
  // Health and readiness differ on purpose here: the process is alive (200) but cannot serve yet
  // (503), and the body names both things it still lacks.
  auto ready = Fetch("http://" + addr + "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "waiting for: the UDP listener, the router connection\n");
  auto m = Fetch("http://" + addr + "/metrics");
  EXPECT_TRUE(SampleIn(m.body, "process_open_fds").has_value()) << m.body;
}

TEST(OperatorEndpoint, AnEndpointThatCannotListenIsFatalBeforeAnythingElse) {
  // The metrics address has no port, which is what makes the set-up fail.
  e2e::Process bridge({FERROWICK_BINARY, "--metrics-bind", "127.0.0.1", "--udp-bind", "127.0.0.1:0"});
  EXPECT_EQ(bridge.Wait(20s), 1);
  // The fatal message may be on any line, whereas a single line mentioning the backend is enough
  // to show that start-up went too far.
  bool fatal = false, reachedBackends = false;
  for (const auto& l : bridge.StderrLines()) {
    fatal |= l.find("level=fatal msg=\"could not setup metrics endpoint: address 127.0.0.1: missing port in "
                    "address\"") != std::string::npos;
    reachedBackends |= l.find("backend/thethingsnetwork") != std::string::npos;
  }
  EXPECT_TRUE(fatal);
  EXPECT_FALSE(reachedBackends);
}

TEST(OperatorEndpoint, ServiceManagerHearsReadyWatchdogAndStopping) {
  // The manager comes first because its socket path goes into the bridge's environment.
  FakeManager manager;
  ASSERT_TRUE(manager.Bound());
  Localnet net;
  // 400000 microseconds is a watchdog limit of 400 ms; notifying at half of it gives the 200 ms
  // rhythm.
  Bridge bridge(net, {}, {{"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(bridge.WaitListening());
  // Readiness comes first, once; status and watchdog every 200 ms after it.
  std::vector<std::string> got;
  for (int i = 0; i < 20 && got.size() < 3; i++) {
    std::string msg = manager.Receive(2s);
    // Anything before READY=1 is skipped; from there each message is kept in order until there are
    // three.
    if (msg.find("READY=1") != std::string::npos || !got.empty()) got.push_back(msg);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "READY=1\nSTATUS=gateways 0, uplinks forwarded 0");
  EXPECT_EQ(got[1], "STATUS=gateways 0, uplinks forwarded 0\nWATCHDOG=1");
  bridge.proc->Signal(SIGTERM);
  std::string last;
  // Periodic status messages may still be queued ahead of the stopping one, so up to 20 are read
  // past.
  for (int i = 0; i < 20; i++) {
    last = manager.Receive(2s);
    if (last.find("STOPPING=1") != std::string::npos || last == "<nothing>") break;
  }
  EXPECT_EQ(last, "STOPPING=1\nSTATUS=shutting down");
  // Status 0 shows that the bridge handled SIGTERM and exited by itself; being killed by it would
  // give 128 + 15 = 143.
  EXPECT_EQ(bridge.proc->Wait(20s), 0);
}

}  // namespace
}  // namespace ferrowick::ops::testing
