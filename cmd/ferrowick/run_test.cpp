/*
 * Drives Run from start-up to shutdown against fake backends, with a callback in place of the
 * signal wait. That callback runs once the service is fully up, so a test plays gateway and router
 * inside it and starts the shutdown by returning. The fakes write their calls to one shared
 * journal, which shows order across threads, while a captured log shows what an operator would
 * read. Shutdown timing runs on a fake clock, and start-up failures and the real signal are tried
 * in child processes.
 */
#include "cmd/ferrowick/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/cmd_support.h"
#include "common/log.h"
#include "fmt/format.h"
#include "tests/support/ops_support.h"
#include "tests/support/fake_clock.h"

namespace ferrowick {
namespace {

using namespace std::chrono_literals;

using testing::CaptureSink;
using testing::Journal;

// Records calls in the journal and fails SetAccount and PublishGatewayRX on purpose, so that tests
// can see Run and the pumps log such an error and carry on. The gate lets a test hold a pump in
// the middle of a publish.
class FakeTTN final : public TTNSide {
 public:
  explicit FakeTTN(Journal& j) : j_(j) {}
  // The cast makes 10.0 read "10" in the journal instead of "10.000000".
  void SetRxRateLimit(double l) override { j_.Add("SetRxRateLimit " + std::to_string(static_cast<int>(l))); }
  Error SetAccount(std::string_view s, std::string_view id, std::string_view secret) override {
    j_.Add(fmt::format("SetAccount {} {} {}", s, id, secret));
    return Error::New("account down");
  }
  Error AddGateway(std::string_view eui, std::string_view id, std::string_view key, std::string_view token) override {
    j_.Add(fmt::format("AddGateway {} {} {} {}", eui, id, key, token));
    return {};
  }
  void InjectBridge(std::string_view b) override { j_.Add(fmt::format("InjectBridge {}", b)); }
  void InjectRegion(std::string_view r) override { j_.Add(fmt::format("InjectRegion {}", r)); }
  void InjectRTT(uint32_t r) override { j_.Add(fmt::format("InjectRTT {}", r)); }
  Error PublishGatewayRX(const lorawan::EUI64& mac, const gw::RXPacketBytes& p) override {
    // Written before the wait at the gate: once a test sees this line, it knows the pump has taken
    // the record and is holding it.
    j_.Add(fmt::format("PublishGatewayRX {} {}", mac.String(), p.PHYPayload.size()));
    waitAtGate();
    return Error::New("router gone");
  }
  Error PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket&) override {
    j_.Add("PublishGatewayStats " + mac.String());
    waitAtGate();
    return {};
  }
  Error SubscribeGatewayTX(const lorawan::EUI64& mac) override {
    j_.Add("SubscribeGatewayTX " + mac.String());
    return {};
  }
  Error UnSubscribeGatewayTX(const lorawan::EUI64& mac) override {
    j_.Add("UnSubscribeGatewayTX " + mac.String());
    return {};
  }
  HandOff<gw::TXPacketBytes>& TXPacketChan() override { return tx; }
  bool RouterUp() override { return routerUp.load(); }
  // Leaves tx open; it is Pumps::Stop, run after this, that closes it and so ends the downlink
  // pump.
  void Close() override { j_.Add("ttn Close"); }

  HandOff<gw::TXPacketBytes> tx;
  // Atomic because the test flips it while Run's readiness callback may be reading it on another
  // thread.
  std::atomic<bool> routerUp{true};

  // While shut, every publish waits (after its journal line) until opened:
  // a TTN side too slow for what is queued.
  void ShutGate() {
    std::lock_guard lock(gateMu_);
    gateShut_ = true;
  }
  void OpenGate() {
    std::lock_guard lock(gateMu_);
    gateShut_ = false;
    gateCv_.notify_all();
  }

 private:
  // The predicate is checked under the lock before sleeping, so a gate opened earlier lets the
  // caller straight through and no wake-up is lost.
  void waitAtGate() {
    std::unique_lock lock(gateMu_);
    gateCv_.wait(lock, [&] { return !gateShut_; });
  }
  Journal& j_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool gateShut_ = false;  // guarded by gateMu_
};

// One shard means one uplink pump, so frames reach the TTN side in the order they were put. Close
// leaves both queues open and full, as Pumps::Drain is what seals, empties and closes them.
class FakeGateway final : public GatewaySide {
 public:
  explicit FakeGateway(Journal& j) : j_(j) {}
  size_t FrameShards() override { return 1; }
  BatchQueue<gw::RXPacketBytes>& Frames(size_t) override { return rx; }
  BatchQueue<gw::GatewayStatsPacket>& Stats() override { return stats; }
  Error Send(const gw::TXPacketBytes& p) override {
    j_.Add("Send " + p.TXInfo.MAC.String());
    return Error::New("gateway does not exist");
  }
  Error Close() override {
    j_.Add("gateway Close");
    return {};
  }
  BatchQueue<gw::RXPacketBytes> rx{16};
  BatchQueue<gw::GatewayStatsPacket> stats{16};
  // Kept so that a test can call them as if a gateway had appeared or gone, which leads through
  // Run's lambdas to the TTN side.
  GatewayCallback onNew, onDelete;

 private:
  Journal& j_;
};

// Run owns the sides made here; ttn and gateway are only borrowed views of the latest ones. They
// are null until Run has built the sides and must not be used after it returns, so tests touch
// them from the signal callback or from a thread that Run's shutdown still waits on.
class FakeFactory final : public BackendFactory {
 public:
  explicit FakeFactory(Journal& j) : j_(j) {}
  Result<std::unique_ptr<TTNSide>> NewTTNBackend(std::string_view d, std::string_view r) override {
    j_.Add(fmt::format("NewTTNBackend {} {}", d, r));
    if (failTTN) return Unexpected(Error::New("dial failed"));
    auto t = std::make_unique<FakeTTN>(j_);
    ttn = t.get();
    return std::unique_ptr<TTNSide>(std::move(t));
  }
  Result<std::unique_ptr<GatewaySide>> NewGatewayBackend(std::string_view bind, size_t, GatewayCallback onNew,
                                                         GatewayCallback onDelete) override {
    j_.Add(fmt::format("NewGatewayBackend {}", bind));
    if (failGateway) return Unexpected(Error::New("listen udp: address already in use"));
    auto g = std::make_unique<FakeGateway>(j_);
    g->onNew = std::move(onNew);
    g->onDelete = std::move(onDelete);
    gateway = g.get();
    return std::unique_ptr<GatewaySide>(std::move(g));
  }
  bool failTTN = false, failGateway = false;
  FakeTTN* ttn = nullptr;
  FakeGateway* gateway = nullptr;

 private:
  Journal& j_;
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSink(&sink); }
  // Run sets the log threshold for the whole process and the sink is a member of this fixture, so
  // both are put back before the next test.
  void TearDown() override {
    log::SetSink(nullptr);
    log::SetThreshold(4);
  }
  // Matches a whole line exactly, including the space and newline that end it.
  bool logged(const std::string& line) {
    auto l = sink.Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  CaptureSink sink;
  Journal journal;
  // Holds a reference to journal, which therefore has to be declared first.
  FakeFactory factory{journal};
};

// Prints as 0102030405060708, the form the expected journal lines spell out.
const lorawan::EUI64 mac{{1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(RunTest, StartsInOrderPumpsRecordsAndShutsDownGatewayFirst) {
  Options o;
  o.ttnGatewayID = "my-gw";
  o.ttnGatewayEUI = "0102030405060708";
  o.ttnGatewayKey = "k";
  o.ttnInjectBridge = "b";
  o.ttnInjectRTT = 7;
  int status = ferrowick::Run(o, factory, [&] {
    FakeGateway* g = factory.gateway;
    // An empty Error converts to false, so this expects the subscription to succeed.
    EXPECT_FALSE(g->onNew(mac));
    EXPECT_FALSE(g->onDelete(mac));
    gw::RXPacketBytes rx;
    rx.RXInfo.MAC = mac;
    rx.PHYPayload = {1, 2, 3};
    EXPECT_TRUE(g->rx.TryPut(rx));
    gw::GatewayStatsPacket stats;
    stats.MAC = mac;
    EXPECT_TRUE(g->stats.TryPut(stats));
    gw::TXPacketBytes tx;
    tx.TXInfo.MAC = mac;
    EXPECT_TRUE(factory.ttn->tx.Put(tx));
    // The pumps work on their own threads, so the test waits for all three records to pass before
    // it asks for the shutdown. Otherwise the downlink could be discarded instead of sent, and a
    // publish could land after "gateway Close" and upset the order checked below.
    EXPECT_TRUE(journal.WaitFor("PublishGatewayRX 0102030405060708 3"));
    EXPECT_TRUE(journal.WaitFor("PublishGatewayStats 0102030405060708"));
    EXPECT_TRUE(journal.WaitFor("Send 0102030405060708"));
    return SIGTERM;
  });
  EXPECT_EQ(status, 0);

  std::vector<std::string> expected = {
      "NewTTNBackend localhost:1900 dev",
      "SetRxRateLimit 10",
      fmt::format("SetAccount {}  ", o.ttnAccountServer),
      "AddGateway 0102030405060708 my-gw k ",
      "InjectBridge b",
      "InjectRTT 7",
      "NewGatewayBackend 0.0.0.0:1700",
      "SubscribeGatewayTX 0102030405060708",
      "UnSubscribeGatewayTX 0102030405060708",
  };
  auto lines = journal.Lines();
  // The nine lines above are followed by five more: two publishes, one Send and the two Closes.
  // The first three come from different pump threads in no fixed order, so they are counted here
  // but not compared by position.
  ASSERT_GE(lines.size(), expected.size() + 5);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_EQ(lines[lines.size() - 2], "gateway Close");
  EXPECT_EQ(lines.back(), "ttn Close");

  EXPECT_TRUE(logged("level=error msg=\"could not set account server: account down\" \n"));
  EXPECT_TRUE(logged("level=error msg=\"could not publish RXPacket: router gone\" \n"));
  EXPECT_TRUE(logged("level=error msg=\"could not send TXPacket: gateway does not exist\" \n"));
  EXPECT_TRUE(logged("level=info msg=\"signal received\" signal=terminated \n"));
  EXPECT_TRUE(logged("level=warning msg=\"shutting down server\" \n"));
  auto all = sink.Lines();
  ASSERT_FALSE(all.empty());
  // Fields are printed sorted by key, which puts docs ahead of version although Run passes version
  // first.
  EXPECT_TRUE(all[0].starts_with("level=info msg=\"starting Ferrowick\" docs=")) << all[0];
}

TEST_F(RunTest, OptionalStepsOnlyWhenSet) {
  Options o;
  // Has a non-empty default, so it must be cleared for SetAccount to be skipped.
  o.ttnAccountServer = "";
  o.ttnGatewayEUI = "0102030405060708";  // ignored without a gateway ID
  o.ttnGatewayKey = "k";
  o.ttnGatewayToken = "t";
  ASSERT_EQ(ferrowick::Run(o, factory, [] { return SIGINT; }), 0);
  for (const auto& l : journal.Lines()) {
    EXPECT_FALSE(l.starts_with("SetAccount") || l.starts_with("AddGateway") || l.starts_with("Inject")) << l;
  }
  EXPECT_TRUE(logged("level=info msg=\"signal received\" signal=interrupt \n"));
}

TEST_F(RunTest, RootCAFileOutcomes) {
  std::string noCert = ::testing::TempDir() + "/no-cert.pem";
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // Run reads it.
  std::ofstream(noCert) << "just text\n";
  Options o;
  o.rootCAFile = noCert;
  // A readable file without a certificate adds nothing to the pool, which earns a warning and no
  // more; only a file that cannot be read, or is too large, ends the process.
  ASSERT_EQ(ferrowick::Run(o, factory, [] { return SIGINT; }), 0);
  EXPECT_TRUE(logged("level=warning msg=\"Could not load all CAs from the Root CA file\" \n"));

  o.rootCAFile = FERROWICK_SOURCE_DIR "/tests/data/test-root.pem";
  ASSERT_EQ(ferrowick::Run(o, factory, [] { return SIGINT; }), 0);
  EXPECT_TRUE(logged(fmt::format("level=info msg=\"Using Root CAs from {}\" \n", o.rootCAFile)));
}

TEST_F(RunTest, ReadinessFollowsTheRouterUntilTheShutdown) {
  Options o;
  // Port 0 lets the system pick a free port, so the real address has to be taken from the log line
  // below.
  o.metricsBind = "127.0.0.1:0";
  ASSERT_EQ(ferrowick::Run(o, factory, [&] {
              std::string addr;
              for (const auto& l : sink.Lines()) {
                const std::string head = "msg=\"metrics endpoint listening\" addr=\"";
                if (auto at = l.find(head); at != std::string::npos) {
                  addr = l.substr(at + head.size());
                  addr = addr.substr(0, addr.find('"'));
                }
              }
              EXPECT_FALSE(addr.empty());
              std::string url = "http://" + addr + "/readyz";
              EXPECT_EQ(ops::testing::Fetch(url).status, 200);
              // No wait follows the change: the very next request must already show it, in both
              // directions.
              factory.ttn->routerUp = false;
              auto down = ops::testing::Fetch(url);
              EXPECT_EQ(down.status, 503);
              EXPECT_EQ(down.body, "waiting for: the router connection\n");
              factory.ttn->routerUp = true;
              EXPECT_EQ(ops::testing::Fetch(url).status, 200);
              return SIGTERM;
            }),
            0);
}

// Records queued between the sides when the signal comes: frame "1" and
// status "a" are in the pumps' hands, held at the shut gate; four frames and
// two status records wait in the queues behind them.
void queueBehindAShutGate(FakeFactory& factory, Journal& journal) {
  FakeGateway* g = factory.gateway;
  factory.ttn->ShutGate();
  auto frame = [](uint8_t size) {
    gw::RXPacketBytes rx;
    rx.RXInfo.MAC = mac;
    rx.PHYPayload.assign(size, 0);
    return rx;
  };
  gw::GatewayStatsPacket stats;
  stats.MAC = mac;
  ASSERT_TRUE(g->rx.TryPut(frame(1)));
  ASSERT_TRUE(g->stats.TryPut(stats));
  ASSERT_TRUE(journal.WaitFor("PublishGatewayRX 0102030405060708 1"));
  ASSERT_TRUE(journal.WaitFor("PublishGatewayStats 0102030405060708"));
  for (uint8_t i = 2; i <= 5; i++) ASSERT_TRUE(g->rx.TryPut(frame(i)));
  ASSERT_TRUE(g->stats.TryPut(stats));
  ASSERT_TRUE(g->stats.TryPut(stats));
}

// The fake clock is never advanced, so the grace cannot run out. Run gets past Drain only because
// the last record pump to finish stops the sleep early.
TEST_F(RunTest, ShutdownHandsOnWhatIsQueuedWithinTheGrace) {
  FakeClock clock;
  std::thread ttnCatchesUp;
  Options o;
  ASSERT_EQ(ferrowick::Run(
                o, factory,
                [&] {
                  queueBehindAShutGate(factory, journal);
                  // The TTN side catches up while the shutdown waits out its grace.
                  ttnCatchesUp = std::thread([&] {
                    // A sleeper on this clock means Drain is waiting, hence the gateway side is
                    // already closed. That is what makes the order checked below certain for frame
                    // 5.
                    EXPECT_TRUE(clock.WaitForSleepers(1));
                    factory.ttn->OpenGate();
                  });
                  return SIGTERM;
                },
                clock),
            0);
  ttnCatchesUp.join();
  EXPECT_EQ(journal.Count("PublishGatewayRX 0102030405060708 5"), 1u);
  // One status record was held at the gate and two were queued behind it.
  EXPECT_EQ(journal.Count("PublishGatewayStats 0102030405060708"), 3u);
  auto lines = journal.Lines();
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("gateway Close"), at("PublishGatewayRX 0102030405060708 5"));
  EXPECT_LT(at("PublishGatewayRX 0102030405060708 5"), at("ttn Close"));
  EXPECT_TRUE(logged("level=info msg=\"every queued record handed on at shutdown\" \n"));
  EXPECT_FALSE(sink.Has("discarded"));
}

// Here the gate stays shut for the whole grace, so what is still queued must be counted and not
// published.
TEST_F(RunTest, ShutdownCountsWhatTheGraceLeavesInOneWarning) {
  FakeClock clock;
  std::thread graceRunsOut;
  Options o;
  o.shutdownGrace = std::chrono::seconds(2);
  ASSERT_EQ(ferrowick::Run(
                o, factory,
                [&] {
                  queueBehindAShutGate(factory, journal);
                  graceRunsOut = std::thread([&] {
                    EXPECT_TRUE(clock.WaitForSleepers(1));
                    // A downlink from the router while the gateway side is closed.
                    gw::TXPacketBytes tx;
                    tx.TXInfo.MAC = mac;
                    // BeginShutdown ran before Drain began to sleep, so the downlink pump counts
                    // this packet as discarded and does not call Send.
                    EXPECT_TRUE(factory.ttn->tx.Put(tx));
                    // Steps to 1999 ms of the 2000 ms grace, where Drain must still be asleep; the
                    // last millisecond then ends it.
                    clock.Advance(o.shutdownGrace - std::chrono::milliseconds(1));
                    EXPECT_TRUE(clock.WaitForSleepers(1));  // not yet over
                    clock.Advance(std::chrono::milliseconds(1));
                    // The queues are closed once the grace is over; the records in
                    // the pumps' hands are let go after that.
                    while (factory.gateway->rx.Used() + factory.gateway->stats.Used() != 0) std::this_thread::yield();
                    // Drain sets abandon_ before it empties the queues, so empty queues prove the
                    // pumps can take nothing further. Opening the gate sooner could let frame 2
                    // through.
                    factory.ttn->OpenGate();
                  });
                  return SIGTERM;
                },
                clock),
            0);
  graceRunsOut.join();
  EXPECT_EQ(journal.Count("PublishGatewayRX 0102030405060708 1"), 1u);
  EXPECT_EQ(journal.Count("PublishGatewayRX 0102030405060708 2"), 0u);
  EXPECT_EQ(journal.Count("PublishGatewayStats 0102030405060708"), 1u);
  EXPECT_EQ(journal.Count("Send 0102030405060708"), 0u);
  // Frames 2 to 5 make four uplinks, and the two queued status records and the late downlink
  // complete the counts. Frame 1 and the first status record were already being published, so they
  // count as handed on.
  EXPECT_TRUE(logged("level=warning msg=\"records discarded at shutdown\" downlinks=1 status=2 uplinks=4 \n"));
  EXPECT_FALSE(sink.Has("could not send TXPacket"));
  EXPECT_EQ(journal.Lines().back(), "ttn Close");
}

// Each EXPECT_EXIT runs its statement in a child process, so log::Fatal ends only the child, and
// the pattern is matched against what the child wrote to stderr.
TEST(RunFatal, StartUpFailuresEndWithStatusOne) {
  Journal journal;
  Options o;
  o.rootCAFile = "/nonexistent/ca.pem";
  FakeFactory f1(journal);
  EXPECT_EXIT(ferrowick::Run(o, f1, [] { return SIGINT; }), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Could not load Root CA file\" error=\"open /nonexistent/ca.pem: No such file or directory\"");

  // This device never reaches an end of file, so only the size limit stops the read. With full
  // reads of 65536 bytes, sixteen give exactly 1048576, which is still allowed, and the
  // seventeenth goes over.
  o.rootCAFile = "/dev/zero";
  FakeFactory zero(journal);
  EXPECT_EXIT(ferrowick::Run(o, zero, [] { return SIGINT; }), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Could not load Root CA file\" error=\"read /dev/zero: larger than 1048576 bytes\"");

  Options plain;
  FakeFactory f2(journal);
  f2.failTTN = true;
  EXPECT_EXIT(ferrowick::Run(plain, f2, [] { return SIGINT; }), ::testing::ExitedWithCode(1),
              "level=fatal msg=\"could not setup ttn backend: dial failed\"");

  FakeFactory f3(journal);
  f3.failGateway = true;
  EXPECT_EXIT(ferrowick::Run(plain, f3, [] { return SIGINT; }), ::testing::ExitedWithCode(1),
              "could not setup gateway backend: listen udp: address already in use");

  Options silent;
  // At threshold 0 even the fatal line is dropped: the process still exits with status 1, but
  // stderr stays empty, which is what "^$" matches.
  silent.logLevel = 0;
  FakeFactory f4(journal);
  f4.failGateway = true;
  EXPECT_EXIT(ferrowick::Run(silent, f4, [] { return SIGINT; }), ::testing::ExitedWithCode(1), "^$");
}

// With SIGTERM blocked first, the signal sent by kill stays pending until sigwait takes it.
// Unblocked, it would kill the child by its default action and the exit code would not be 0. The
// changed signal mask stays in the child.
TEST(ShutdownSignal, RealSignalIsTakenByTheWait) {
  EXPECT_EXIT(
      {
        BlockShutdownSignals();
        kill(getpid(), SIGTERM);
        int sig = WaitForShutdownSignal();
        std::fprintf(stderr, "got %s\n", std::string(SignalName(sig)).c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "got terminated");
}

}  // namespace
}  // namespace ferrowick
