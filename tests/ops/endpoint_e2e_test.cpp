// The operator's side of the real bridge: its metrics endpoint read by the
// real promtool and Prometheus server, readiness during start-up, and the
// service manager's notifications.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/ops_support.h"
#include "tests/ops/stack.h"

namespace ferrowick::ops::testing {
namespace {

using namespace std::chrono_literals;

// Two independent readers check one endpoint: promtool judges the text of a single fetch, then a
// real server scrapes the bridge and is asked what it stored. The simulator has to exit first, so
// that all seven frames have been sent before either one reads.
TEST(OperatorEndpoint, PromtoolAndPrometheusReadTheBridge) {
  if (std::string(PROMETHEUS_BINARY).empty()) GTEST_SKIP() << "no prometheus installed (make test installs it)";
  Localnet net;
  Bridge bridge(net);
  ASSERT_TRUE(bridge.WaitListening());
  e2e::Process sim({GWSIM_BINARY, "--bridge", "127.0.0.1:" + std::to_string(bridge.udpPort), "--count", "7",
                    "--rate", "50", "--stat-interval", "0", "--pull-interval", "0"});
  ASSERT_EQ(sim.Wait(30s), 0);

  auto m = Fetch("http://" + bridge.metricsAddr + "/metrics");
  ASSERT_EQ(m.status, 200);
  std::string path = ::testing::TempDir() + "/bridge-metrics-" + std::to_string(bridge.proc->Pid()) + ".txt";
  std::ofstream(path) << m.body;
  auto check = RunShell("promtool check metrics < " + path);
  EXPECT_EQ(check.status, 0) << check.output;
  // The captured output must be empty as well as the status zero, so any message from promtool
  // fails the test and the page it objected to is printed.
  EXPECT_EQ(check.output, "") << m.body;

  Prometheus prom(bridge.metricsAddr);
  ASSERT_FALSE(prom.Address().empty());
  // Each query polls until the value matches or its time runs out, which leaves room for the
  // server's one-second scrape interval.
  EXPECT_EQ(prom.QueryUntil("up{job=\"ferrowick\"}", 1), 1);
  EXPECT_EQ(prom.QueryUntil("ferrowick_build_info{version=\"" FERROWICK_VERSION "\"}", 1), 1);
  // Seven frames sent, seven counted, as the server stored them.
  EXPECT_EQ(prom.QueryUntil("ferrowick_uplinks_received_total", 7), 7);
  EXPECT_EQ(prom.QueryUntil("ferrowick_uplinks_forwarded_total", 7), 7);
  // QueryUntil takes a value only from a result of exactly one series, so sum() folds the family's
  // label sets into one.
  EXPECT_EQ(prom.QueryUntil("sum(ferrowick_uplinks_dropped_total)", 0), 0);
}

TEST(OperatorEndpoint, AnswersHealthWhileStartUpWaitsForTheRouter) {
  // Nothing listens there: the start-up keeps trying to reach discovery.
  int closed = e2e::FreePort(false);
  e2e::Process bridge({FERROWICK_BINARY, "--metrics-bind", "127.0.0.1:0", "--udp-bind", "127.0.0.1:0",
                       "--ttn-discovery-server", "127.0.0.1:" + std::to_string(closed)});
  // Port 0 lets the kernel choose, so the real address is known only from this log line.
  auto line = bridge.WaitStderr(
      [](const std::string& l) { return l.find("msg=\"metrics endpoint listening\"") != std::string::npos; });
  ASSERT_TRUE(line);
  // The text addr=" is six characters long, so +6 lands on the first character of the address, and
  // the next quote ends it.
  std::string addr = line->substr(line->find("addr=\"") + 6);
  addr = addr.substr(0, addr.find('"'));
  // Holds the checks back until start-up has reached the discovery step, so the answers below are
  // those given during the wait.
  ASSERT_TRUE(bridge.WaitStderr(
      [](const std::string& l) { return l.find("connecting to discovery server") != std::string::npos; }));
  EXPECT_EQ(Fetch("http://" + addr + "/healthz").status, 200);
  auto ready = Fetch("http://" + addr + "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "waiting for: the UDP listener, the router connection\n");
  auto m = Fetch("http://" + addr + "/metrics");
  EXPECT_TRUE(SampleIn(m.body, "process_open_fds").has_value()) << m.body;
}

// The bind address has no port, so setting up the endpoint must fail, and the bridge must exit
// with status 1 without having logged anything from its backend.
TEST(OperatorEndpoint, AnEndpointThatCannotListenIsFatalBeforeAnythingElse) {
  e2e::Process bridge({FERROWICK_BINARY, "--metrics-bind", "127.0.0.1", "--udp-bind", "127.0.0.1:0"});
  EXPECT_EQ(bridge.Wait(20s), 1);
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
  FakeManager manager;
  // The socket must exist before the bridge starts, or its first notification would have nowhere
  // to go.
  ASSERT_TRUE(manager.Bound());
  Localnet net;
  Bridge bridge(net, {}, {{"NOTIFY_SOCKET", manager.Path()}, {"WATCHDOG_USEC", "400000"}});
  ASSERT_TRUE(bridge.WaitListening());
  // Readiness comes first, once; status and watchdog every 200 ms after it.
  std::vector<std::string> got;
  // Messages ahead of READY=1 are dropped and everything from it on is kept, so got[0] is the
  // readiness message and got[1] must be the next one sent.
  for (int i = 0; i < 20 && got.size() < 3; i++) {
    std::string msg = manager.Receive(2s);
    if (msg.find("READY=1") != std::string::npos || !got.empty()) got.push_back(msg);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "READY=1\nSTATUS=gateways 0, uplinks forwarded 0");
  EXPECT_EQ(got[1], "STATUS=gateways 0, uplinks forwarded 0\nWATCHDOG=1");
  bridge.proc->Signal(SIGTERM);
  std::string last;
  // Status and watchdog messages may still be queued from before the signal, so they are read
  // past. A receive that yields "<nothing>" also ends the loop and then fails the comparison
  // below.
  for (int i = 0; i < 20; i++) {
    last = manager.Receive(2s);
    if (last.find("STOPPING=1") != std::string::npos || last == "<nothing>") break;
  }
  EXPECT_EQ(last, "STOPPING=1\nSTATUS=shutting down");
  EXPECT_EQ(bridge.proc->Wait(20s), 0);
}

// Runs in three phases with the same polling: healthy, stalled by creating a file, and healthy
// again after deleting it. Each phase starts with an empty Seen, so its times belong to that phase
// alone.
TEST(OperatorEndpoint, AStuckLoopWithholdsTheWatchdogAndFailsHealthUntilItMovesAgain) {
  using Clock = std::chrono::steady_clock;
  const auto period = 1s;  // the pumps' heartbeat period for this test; the monitor ticks every 100 ms
  FakeManager manager;
  ASSERT_TRUE(manager.Bound());
  std::string stall = ::testing::TempDir() + "/ferrowick-stall-" + std::to_string(getpid());
  ::unlink(stall.c_str());
  // A failed ASSERT returns from the test at once, so a destructor removes the file. Declared
  // before the bridge, it runs after the bridge object has been destroyed.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeAtEnd{stall};
  Localnet net;
  Bridge bridge(net, {},
                {{"NOTIFY_SOCKET", manager.Path()},
                 {"WATCHDOG_USEC", "200000"},
                 {"FERROWICK_TEST_HEARTBEAT_PERIOD", "1s"},
                 {"FERROWICK_TEST_STALL_LOOP", "stats-pump"},
                 {"FERROWICK_TEST_STALL_FILE", stall}});
  ASSERT_TRUE(bridge.WaitListening());
  std::string health = "http://" + bridge.metricsAddr + "/healthz";

  // What the manager and /healthz say, polled together until `done` holds
  // or 5 s have passed.
  struct Seen {
    // An empty optional means the event was not seen. The first* fields keep the earliest time,
    // while lastWatchdog moves with every WATCHDOG=1.
    std::optional<Clock::time_point> lastWatchdog, firstWatchdog, firstStuckStatus;
    std::optional<Clock::time_point> firstHealth503, firstHealth200;
    std::string healthBody;
  };
  // One round reads at most one message, waiting up to 20 ms, and then fetches /healthz, so quick
  // rounds keep up with a tick every 100 ms. The result comes back on timeout too, which is why
  // callers check the fields they need.
  auto watch = [&](Clock::time_point from, const std::function<bool(const Seen&, Clock::time_point)>& done) {
    Seen s;
    while (Clock::now() - from < 5s) {
      std::string msg = manager.Receive(20ms);
      auto at = Clock::now();
      if (msg.find("WATCHDOG=1") != std::string::npos) {
        s.lastWatchdog = at;
        if (!s.firstWatchdog) s.firstWatchdog = at;
      }
      if (msg.starts_with("STATUS=stuck: stats-pump; ") && !s.firstStuckStatus) s.firstStuckStatus = at;
      auto h = Fetch(health);
      at = Clock::now();
      if (h.status == 503 && !s.firstHealth503) {
        s.firstHealth503 = at;
        s.healthBody = h.body;
      }
      if (h.status == 200 && !s.firstHealth200) s.firstHealth200 = at;
      if (done(s, at)) break;
    }
    return s;
  };
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

  // Without a watchdog message and a 200 seen first, their absence later would not show that the
  // stall caused it.
  Seen before = watch(Clock::now(), [](const Seen& s, auto) { return s.firstWatchdog && s.firstHealth200; });
  ASSERT_TRUE(before.firstWatchdog && before.firstHealth200);

  std::ofstream(stall) << "stop\n";
  auto stalled = Clock::now();
  // Over once health has failed and the manager has heard no WATCHDOG=1 for
  // half a second (five ticks) while STATUS= lines went on.
  Seen stuck = watch(stalled, [](const Seen& s, auto at) {
    // value_or(at) makes the gap zero when this phase has seen no WATCHDOG=1, so the condition
    // needs one to measure from. With the last at 900 ms, a round at 1450 ms gives 550 ms and ends
    // the watch.
    return s.firstHealth503 && s.firstStuckStatus && at - s.lastWatchdog.value_or(at) > 500ms;
  });
  ASSERT_TRUE(stuck.firstHealth503);
  ASSERT_TRUE(stuck.firstStuckStatus);
  EXPECT_EQ(stuck.healthBody, "stuck: stats-pump\n");
  EXPECT_EQ(SampleIn(Fetch("http://" + bridge.metricsAddr + "/metrics").body, "ferrowick_loops_stuck"), 1);
  // If no WATCHDOG=1 came after the stall, the delay counts as zero.
  auto lastWatchdog = stuck.lastWatchdog.value_or(stalled);
  EXPECT_LE(lastWatchdog - stalled, 2 * period);
  EXPECT_LE(*stuck.firstHealth503 - stalled, 2 * period);

  // Deleting the file lets the loop go on; the ASSERT also confirms that the file was still there
  // throughout the stalled phase.
  ASSERT_EQ(::unlink(stall.c_str()), 0);
  auto resumed = Clock::now();
  // When the watch above ended on its condition, half a second without WATCHDOG=1 had passed, so
  // the first one seen here is not a leftover from before the stall.
  Seen after = watch(resumed, [](const Seen& s, auto) { return s.firstWatchdog && s.firstHealth200; });
  ASSERT_TRUE(after.firstWatchdog);
  ASSERT_TRUE(after.firstHealth200);
  EXPECT_EQ(SampleIn(Fetch("http://" + bridge.metricsAddr + "/metrics").body, "ferrowick_loops_stuck"), 0);
  EXPECT_LE(*after.firstWatchdog - resumed, 2 * period);
  EXPECT_LE(*after.firstHealth200 - resumed, 2 * period);
  std::printf("heartbeat period %lld ms: last WATCHDOG=1 %lld ms and first /healthz 503 %lld ms after the stall; "
              "first WATCHDOG=1 %lld ms and /healthz 200 %lld ms after the loop went on\n",
              static_cast<long long>(ms(period)), static_cast<long long>(ms(lastWatchdog - stalled)),
              static_cast<long long>(ms(*stuck.firstHealth503 - stalled)),
              static_cast<long long>(ms(*after.firstWatchdog - resumed)),
              static_cast<long long>(ms(*after.firstHealth200 - resumed)));

  bool loggedStuck = false;
  for (const auto& l : bridge.proc->StderrLines()) {
    loggedStuck |= l.find("level=error msg=\"loops stuck, no progress within their heartbeat period\" "
                          "loops=stats-pump") != std::string::npos;
  }
  EXPECT_TRUE(loggedStuck);
  // A clean exit shows that the bridge can still shut down after a loop was stuck and recovered.
  bridge.proc->Signal(SIGTERM);
  EXPECT_EQ(bridge.proc->Wait(20s), 0);
}

}  // namespace
}  // namespace ferrowick::ops::testing
