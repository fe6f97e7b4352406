#include "common/grpc_deadline.h"
#include "backend/thethingsnetwork/client.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "tests/support/holding_router.h"
#include "backend/thethingsnetwork/stream_cycle.h"
#include "tests/support/ttn_services.h"
#include "tests/support/ttn_support.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// The back-off figure of each "stream failed" or dial retry line, in order.
std::vector<int64_t> backoffs(LogCapture& logs, const char* msg) {
  std::vector<int64_t> out;
  for (const auto& l : logs.All()) {
    if (l.find(msg) == std::string::npos) continue;
    auto p = l.find("backoff_ms=");
    if (p != std::string::npos) out.push_back(std::stoll(l.substr(p + 11)));
  }
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    options.clock = &clock;
    options.jitter = [] { return 0.0; };
    options.dialRetries = 0;
    // Small enough to fill by hand; no age limit, as the clock is moved by
    // minutes at a time.
    options.queueMessages = 10;
    options.queueAge = std::chrono::hours(24);
    options.onDrop = [this](StreamKind k, const std::string&, size_t n) { drops.Add(k, n); };
  }

  void StartNet(std::string router = "127.0.0.1:0", std::vector<KnownGateway> gateways = {}) {
    ServicesConfig c;
    c.router = router;
    c.gateways = std::move(gateways);
    c.shutdownGrace = std::chrono::milliseconds(0);
    c.out = [this](const std::string& l) { events.Add(l); };
    auto n = StartServices(std::move(c));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    net = std::move(*n);
    routerAddr = net->RouterAddr();
  }

  // Stops the router as a crash would: connections closed, port free. Returns
  // once the client has seen its connection go: a stream started in the
  // instant between was seen to stall in gRPC (about 3 in 1,000 runs).
  void KillNet() {
    net.reset();
    for (int i = 0; i < 500 && conn && conn->Channel().GetState(false) == GRPC_CHANNEL_READY; i++)
      std::this_thread::sleep_for(10ms);
  }

  // Connects a gateway client "gw" to the stand-in's router, or to `router`.
  void Connect(std::string router = "") {
    auto ch = Dial(Announcement{router.empty() ? net->RouterAddr() : router, ""}, options);
    ASSERT_TRUE(ch.has_value()) << ch.error().Text();
    conn = std::make_shared<RouterConn>(*ch, options);
    client = std::make_shared<GatewayClient>(conn, "gw", "tok");
  }

  void TwoUplinksWaitingOnADeadRouter(std::unique_ptr<UplinkStream>& up);

  // Brings the router back on its old address and moves the clock on until
  // `done` holds (a reopening attempt may meet the channel still
  // reconnecting, and then waits for its next back-off). In steps shorter
  // than a Subscribe's opening bound, each given the real time to connect:
  // one long step would find a Subscribe just started as "not answered".
  bool RestartAndAdvanceUntil(const std::function<bool()>& done) {
    StartNet(routerAddr);
    for (int i = 0; i < 600; i++) {
      clock.Advance(10s);
      for (int k = 0; k < 10 && !done(); k++) std::this_thread::sleep_for(2ms);
      if (done()) return true;
    }
    return false;
  }

  LogCapture logs;
  FakeClock clock;
  ClientOptions options;
  // Reported by the sending thread, by a queue's thread for what ages out
  // while a stream reopens, and by a gRPC thread for downlinks.
  struct Drops {
    void Add(StreamKind k, size_t n) {
      std::lock_guard lock(mu);
      counts[k] += n;
    }
    size_t operator[](StreamKind k) {
      std::lock_guard lock(mu);
      return counts[k];
    }
    std::mutex mu;
    std::map<StreamKind, size_t> counts;
  } drops;
  Events events;
  std::unique_ptr<Services> net;
  std::string routerAddr;
  std::shared_ptr<RouterConn> conn;
  std::shared_ptr<GatewayClient> client;
};

std::string firstSystemRoot() {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  auto end = all.find("-----END CERTIFICATE-----");
  if (end == std::string::npos) return "";
  return all.substr(0, end + 26);
}

TEST_F(ClientTest, DialAnnouncement) {
  StartNet();
  std::string cert = firstSystemRoot();
  ASSERT_FALSE(cert.empty());
  struct Case {
    const char* name;
    Announcement ann;
    bool plaintext;  // the operator's option
    bool ok;
    bool fallback;  // the plaintext warning
  } cases[] = {
      {"empty address", {"", ""}, false, false, false},
      {"empty first address", {"," + net->RouterAddr(), ""}, false, false, false},
      {"first of several", {net->RouterAddr() + ",127.0.0.1:1", ""}, false, true, true},
      // With an announced certificate a plaintext server is a failure, not a
      // reason to drop TLS, even when the operator asks for plaintext.
      {"announced certificate", {net->RouterAddr(), cert}, false, false, false},
      {"announced certificate, plaintext asked", {net->RouterAddr(), cert}, true, false, false},
      // Plaintext from the start: no TLS attempt to fall back from.
      {"plaintext asked", {net->RouterAddr(), ""}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t warnings = logs.Count(LogCapture::Has("reconnecting without it"));
    ClientOptions o = options;
    o.plaintext = c.plaintext;
    auto ch = Dial(c.ann, o);
    EXPECT_EQ(ch.has_value(), c.ok) << (ch ? "" : ch.error().Text());
    if (!ch && c.ann.netAddress.empty() == false && c.ann.netAddress[0] != ',') {
      EXPECT_NE(ch.error().Text().find("could not connect to " + net->RouterAddr()),
                std::string_view::npos)
          << ch.error().Text();
    }
    if (!ch && (c.ann.netAddress.empty() || c.ann.netAddress[0] == ',')) {
      EXPECT_EQ(ch.error(), ErrCannotDial);
    }
    EXPECT_EQ(logs.Count(LogCapture::Has("reconnecting without it")) - warnings,
              c.fallback ? 1u : 0u);
  }
}

TEST_F(ClientTest, DialRetriesWithBackoff) {
  options.dialRetries = 3;
  auto f = std::async(std::launch::async,
                      [&] { return Dial(Announcement{"127.0.0.1:1", ""}, options); });
  size_t n = 0;
  for (Duration d : {1000ms, 1600ms, 2560ms}) {
    // The retry line comes just before the sleep it announces.
    ASSERT_TRUE(logs.WaitCount(++n, LogCapture::Has("retrying")));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(d - 1ms);
    EXPECT_EQ(logs.Count(LogCapture::Has("retrying")), n);  // not a moment early
    clock.Advance(1ms);
  }
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  auto ch = f.get();
  ASSERT_FALSE(ch.has_value());
  EXPECT_NE(ch.error().Text().find("could not connect to 127.0.0.1:1"), std::string_view::npos);
  EXPECT_EQ(backoffs(logs, "could not connect to gRPC server, retrying"),
            (std::vector<int64_t>{1000, 1600, 2560}));
}

TEST_F(ClientTest, StreamBackoffSequence) {
  StartNet();
  Connect();
  KillNet();
  auto down = client->OpenDownlink({});
  const char* failed = "router: stream failed, reopening";
  std::vector<int64_t> want = {1000, 1600, 2560, 4096, 6553, 10485};
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_TRUE(logs.WaitCount(i + 1, LogCapture::Has(failed)));
    Duration delay = BackoffDelay(static_cast<unsigned>(i), 0);
    clock.Advance(delay - 1ns);
    EXPECT_EQ(logs.Count(LogCapture::Has(failed)), i + 1);  // not a moment early
    clock.Advance(1ns);
  }
  auto got = backoffs(logs, failed);
  got.resize(want.size());
  EXPECT_EQ(got, want);
  down->Close();
  down->Wait();
}

// The back-off grows with failures to open and starts again once a call
// has done its work (a downlink arrived) or stayed up for 10 s. An open
// call that ends with its connection backs off not at all: it reopens at
// once and waits for the next connection, so that the gateway is
// subscribed again the moment the router is back.
TEST_F(ClientTest, StreamBackoffResets) {
  struct Case {
    const char* name;
    bool byDownlink;  // else by 10 s of health
  } cases[] = {{"a downlink arrives", true}, {"healthy for 10 s", false}};
  const char* failed = "router: stream failed, reopening";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartNet("127.0.0.1:0", {KnownGateway{.id = "gw", .token = "tok"}}));
    ASSERT_NO_FATAL_FAILURE(Connect());
    // Two refusals: the next delay would be 2.56 s.
    client->SetToken("wrong");
    const size_t before = logs.Count(LogCapture::Has(failed));
    auto down = client->OpenDownlink({});
    ASSERT_TRUE(logs.WaitCount(before + 1, LogCapture::Has(failed)));
    clock.Advance(1s);
    ASSERT_TRUE(logs.WaitCount(before + 2, LogCapture::Has(failed)));
    EXPECT_EQ(backoffs(logs, failed).back(), 1600);
    client->SetToken("tok");
    clock.Advance(1600ms);
    ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
    // Open once the router's answer is in, not when the router has the call.
    ASSERT_TRUE(eventually([&] { return std::string_view(down->Look().state) == "open"; }));
    if (c.byDownlink) {
      ASSERT_TRUE(net->HandleInputLine(R"({"id":"gw","message":{"payload":"AQ=="}})").has_value());
      auto f = std::async(std::launch::async, [&] { return down->Queue().Take(); });
      ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
      ASSERT_TRUE(f.get().has_value());
    } else {
      clock.Advance(10s);
    }
    // The router goes with the open call, which reopens at once and waits;
    // back, it refuses the call, which backs off from the start again.
    client->SetToken("wrong");
    const size_t failures = logs.Count(LogCapture::Has(failed));
    KillNet();
    ASSERT_TRUE(logs.WaitCount(failures + 1, LogCapture::Has(failed)));
    EXPECT_EQ(backoffs(logs, failed).back(), 0);
    ASSERT_NO_FATAL_FAILURE(StartNet(routerAddr, {KnownGateway{.id = "gw", .token = "tok"}}));
    ASSERT_TRUE(logs.WaitCount(failures + 2, LogCapture::Has(failed)));
    EXPECT_EQ(backoffs(logs, failed).back(), 1000);
    down->Close();
    down->Wait();
    client->Close();
    net.reset();
  }
}

router::UplinkMessage uplink(int marker) {
  router::UplinkMessage m;
  m.set_payload(std::string(1, static_cast<char>(marker)));
  return m;
}

// While the router is away a stream keeps up to its limit (here 10, as set
// by the fixture), dropping the oldest beyond it, reported as counts, never
// one line each; what it kept goes out in order once it is back.
TEST_F(ClientTest, SendQueueKeepsTheNewestAndDeliversInOrderAfterReopening) {
  StartNet();
  Connect();
  KillNet();
  auto up = client->OpenUplink();
  auto st = client->OpenStatus();
  up->Send(uplink(0));
  st->Send(gateway::Status());
  // Both calls broke on their first message, which now waits first in line.
  ASSERT_TRUE(logs.WaitCount(2, LogCapture::Has("router: stream failed, reopening")));
  for (int i = 1; i < 12; i++) {
    up->Send(uplink(i));
    gateway::Status s;
    s.set_rx_in(i);
    st->Send(s);
  }
  EXPECT_EQ(drops[StreamKind::Uplink], 2u);
  EXPECT_EQ(drops[StreamKind::Status], 2u);
  EXPECT_EQ(logs.Count(LogCapture::Has("Dropping")), 0u);
  ASSERT_TRUE(RestartAndAdvanceUntil([&] {
    return events.Count(Events::Is("uplink")) >= 10 && events.Count(Events::Is("status")) >= 10;
  }));
  auto ups = events.Of("uplink");
  ASSERT_EQ(ups.size(), 10u);
  // The two oldest (0 and 1) made room; 2 to 11 arrive in order.
  static const char* b64[] = {"Ag==", "Aw==", "BA==", "BQ==", "Bg==",
                              "Bw==", "CA==", "CQ==", "Cg==", "Cw=="};
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(ups[i]["message"]["payload"], b64[i]) << i;
    EXPECT_EQ(ups[i]["id"], "gw");
    EXPECT_EQ(ups[i]["token"], TokenPrint("tok"));
  }
  up->Close();
  st->Close();
}

// The shared budget bounds the memory the waiting messages hold, not only
// their bytes: a small uplink holds more than its size, in its slice's
// header and the queue's entry.
TEST_F(ClientTest, SendQueueBudgetBoundsTheMemoryItsMessagesHold) {
  constexpr int64_t kBudget = 1 << 20;
  constexpr int kSent = 20'000;  // 64-byte payloads: more than the budget in bytes alone
  options.budget = std::make_shared<QueueBudget>(kBudget);
  options.queueMessages = kSent;
  ASSERT_NO_FATAL_FAILURE(StartNet());
  ASSERT_NO_FATAL_FAILURE(Connect());
  KillNet();
  auto up = client->OpenUplink();
  up->Send(uplink(0));
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router: stream failed, reopening")));
  router::UplinkMessage m;
  m.set_payload(std::string(64, 'u'));
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kSent; i++) up->Send(m);
  const size_t after = mallinfo2().uordblks;
  if (after == before) GTEST_SKIP() << "this allocator keeps no statistics";
  EXPECT_GT(drops[StreamKind::Uplink], 0u) << "the budget was never reached";
  EXPECT_LE(static_cast<int64_t>(after - before), kBudget * 5 / 4);
  up->Close();
}

TEST_F(ClientTest, DownlinkQueueDropsBeyondTenAndClosesWithTheStream) {
  StartNet();
  Connect();
  client->SetToken("new-token");
  auto down = client->OpenDownlink({});
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  EXPECT_EQ(events.Of("subscribe")[0]["token"], TokenPrint("new-token"));
  static const char* b64[] = {"AA==", "AQ==", "Ag==", "Aw==", "BA==", "BQ==",
                              "Bg==", "Bw==", "CA==", "CQ==", "Cg==", "Cw=="};
  for (const char* p : b64) {
    ASSERT_TRUE(net->HandleInputLine(std::string(R"({"id":"gw","message":{"payload":")") + p +
                                     "\"}}")
                    .has_value());
  }
  // The two beyond ten are told to the owner, not logged one by one.
  auto end = std::chrono::steady_clock::now() + kWait;
  while (drops[StreamKind::Downlink] < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(drops[StreamKind::Downlink], 2u);
  EXPECT_EQ(logs.Count(LogCapture::Has("Dropping")), 0u);
  down->Close();
  for (int i = 0; i < 10; i++) {
    auto m = down->Queue().Take();  // what was queued is still handed out
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->payload(), std::string(1, static_cast<char>(i)));
  }
  EXPECT_FALSE(down->Queue().Take().has_value());
  down->Wait();
  EXPECT_TRUE(events.WaitCount(1, Events::Is("unsubscribe")));
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork

namespace ferrowick::thethingsnetwork {
namespace {

// A 30 s queue age, the router gone, and an uplink stream on which
// message 0 broke the call and waits first in line, with 1 behind it.
void ClientTest::TwoUplinksWaitingOnADeadRouter(std::unique_ptr<UplinkStream>& up) {
  options.queueAge = 30s;
  ASSERT_NO_FATAL_FAILURE(StartNet());
  ASSERT_NO_FATAL_FAILURE(Connect());
  KillNet();
  up = client->OpenUplink();
  up->Send(uplink(0));
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router: stream failed, reopening")));
  up->Send(uplink(1));
}

// What waited longer than the age limit makes room first.
TEST_F(ClientTest, SendQueueDropsWhatIsOlderThanItsAge) {
  std::unique_ptr<UplinkStream> up;
  ASSERT_NO_FATAL_FAILURE(TwoUplinksWaitingOnADeadRouter(up));
  clock.Advance(20s);
  up->Send(uplink(2));
  EXPECT_EQ(drops[StreamKind::Uplink], 0u);
  clock.Advance(11s);  // 0 and 1 are now 31 s old
  up->Send(uplink(3));
  EXPECT_EQ(drops[StreamKind::Uplink], 2u);
  up->Close();
}

// A backlog for a router that is away ages on monotonic time alone: a
// wall clock stepped an hour either way, twice, makes nothing go before its
// 30 s and keeps nothing beyond them.
class ClientWallStepTest : public ClientTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClientWallStepTest, QueuedMessagesAgeOnMonotonicTimeAlone) {
  const Duration step = std::chrono::hours(GetParam());
  std::unique_ptr<UplinkStream> up;
  ASSERT_NO_FATAL_FAILURE(TwoUplinksWaitingOnADeadRouter(up));
  clock.StepWall(step);
  clock.Advance(20s);
  up->Send(uplink(2));
  EXPECT_EQ(drops[StreamKind::Uplink], 0u);
  clock.StepWall(step);
  clock.Advance(11s);  // 0 and 1 are 31 s old, 2 is 11 s
  up->Send(uplink(3));
  EXPECT_EQ(drops[StreamKind::Uplink], 2u);
  up->Close();
}

INSTANTIATE_TEST_SUITE_P(ForwardAndBack, ClientWallStepTest, ::testing::Values(1, -1));

// A gateway that falls silent while the router is away: what it sent
// before goes by its age when the stream reopens, with no newer message to
// push it out, and is never delivered.
TEST_F(ClientTest, SendQueueDropsAgedMessagesWhenTheStreamReopens) {
  std::unique_ptr<UplinkStream> up;
  ASSERT_NO_FATAL_FAILURE(TwoUplinksWaitingOnADeadRouter(up));
  clock.Advance(31s);
  EXPECT_EQ(drops[StreamKind::Uplink], 0u);
  ASSERT_TRUE(RestartAndAdvanceUntil([&] { return drops[StreamKind::Uplink] >= 2; }));
  up->Send(uplink(2));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("uplink")));
  auto ups = events.Of("uplink");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["message"]["payload"], "Ag==");
  EXPECT_EQ(drops[StreamKind::Uplink], 2u);
  up->Close();
}

// The test's clock, read 20 s later on any other thread: there, a write's
// failure is seen well after its message was handed in.
class LaterElsewhere final : public Clock {
 public:
  explicit LaterElsewhere(FakeClock& base) : base_(base) {}
  TimePoint Now() override { return base_.Now(); }
  MonoTime Monotonic() override {
    return std::this_thread::get_id() == test_ ? base_.Monotonic() : base_.Monotonic() + 20s;
  }
  bool SleepFor(Duration d, std::stop_token stop) override { return base_.SleepFor(d, stop); }
  TimerId Schedule(Duration d, std::function<void()> fn) override {
    return base_.Schedule(d, std::move(fn));
  }
  bool Cancel(TimerId id) override { return base_.Cancel(id); }

 private:
  FakeClock& base_;
  const std::thread::id test_ = std::this_thread::get_id();
};

// A message whose write broke the call waits first in line again, aging
// from when it was handed in, not from the failure: a router that breaks
// every call would otherwise keep it young for good.
TEST_F(ClientTest, MessageBackInLineAfterAFailedWriteKeepsItsAge) {
  LaterElsewhere later(clock);
  options.clock = &later;
  options.queueAge = 30s;
  ASSERT_NO_FATAL_FAILURE(StartNet());
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto up = client->OpenUplink();
  up->Send(uplink(0));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("uplink")));
  KillNet();
  up->Send(uplink(1));  // written on the open call, which the router has left
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router: stream failed, reopening")));
  clock.Advance(25s);
  up->Send(uplink(2));
  EXPECT_EQ(drops[StreamKind::Uplink], 0u);
  clock.Advance(6s);  // 1 is 31 s old, 2 is 6 s
  up->Send(uplink(3));
  EXPECT_EQ(drops[StreamKind::Uplink], 1u);
  up->Close();
}

// A call whose writes the router no longer takes is cancelled once
// everything queued behind them has aged out, and only then; the stream
// reopens and carries what is sent after. An idle call is left alone.
TEST_F(ClientTest, StalledCallIsCancelledOnceItsQueueHasAgedOut) {
  options.queueMessages = 1000;
  options.queueAge = 30s;
  options.counters = std::make_shared<Counters>();
  HoldingRouter router;
  ASSERT_FALSE(router.Addr().empty());
  ASSERT_NO_FATAL_FAILURE(Connect(router.Addr()));
  auto up = client->OpenUplink();
  // 200 KB: more than the held call's window.
  for (int i = 0; i < 200; i++) {
    router::UplinkMessage m;
    m.set_payload(std::string(1000, static_cast<char>(i)));
    up->Send(m);
  }
  ASSERT_TRUE(WaitUntilHeld(options.counters->uplinksWritten));
  const uint64_t written = options.counters->uplinksWritten.Value();
  EXPECT_LT(written, 200u);
  clock.Advance(29s);
  EXPECT_FALSE(up->CancelIfStalled());
  clock.Advance(2s);
  EXPECT_TRUE(up->CancelIfStalled());
  EXPECT_FALSE(up->CancelIfStalled());  // once per call
  EXPECT_EQ(options.counters->uplinksWritten.Value(), written);
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router: stream failed, reopening")));
  for (int i = 0; i < 40 && router.Calls() < 2; i++) {
    clock.Advance(150s);
    for (int k = 0; k < 25 && router.Calls() < 2; k++) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(router.Calls(), 2);
  up->Send(uplink(7));
  ASSERT_TRUE(eventually([&] { return !router.Read().empty(); }));
  // What waited behind the stalled write had aged out.
  EXPECT_EQ(router.Read(), std::vector<std::string>{std::string(1, 7)});
  // Once its write is done, the call is idle.
  ASSERT_TRUE(eventually([&] { return options.counters->uplinksWritten.Value() == written + 1; }));
  clock.Advance(31s);
  EXPECT_FALSE(up->CancelIfStalled());
  up->Close();
}

// Close of the router connection ends it for every stream: none opens or
// reopens on it afterwards.
TEST_F(ClientTest, ClosedRouterConnectionOpensNoStream) {
  StartNet();
  Connect();
  auto up = client->OpenUplink();
  EXPECT_TRUE(up->Send(uplink(1)));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("uplink")));
  conn->Close();
  EXPECT_TRUE(conn->Closed());
  auto down = client->OpenDownlink({});
  KillNet();  // the open uplink stream breaks and must not reopen
  StartNet(routerAddr);
  EXPECT_TRUE(up->Send(uplink(2)));
  for (int i = 0; i < 5; i++) {
    clock.Advance(150s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(events.Count(Events::Is("subscribe")), 0u);
  EXPECT_EQ(events.Count(Events::Is("uplink")), 1u);
  up->Close();
  down->Close();
  client->Close();
}

// A router whose first Uplink call reads what it is sent and then ends
// (as a router that restarts cancels its calls) when told to, having passed
// nothing on; its Subscribe calls are held without an answer until
// cancelled. Every later Uplink call is read and kept.
class SwallowingRouter final : public router::Router::Service {
 public:
  SwallowingRouter() {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    if (server_ && port > 0) addr_ = "127.0.0.1:" + std::to_string(port);
  }
  ~SwallowingRouter() override {
    EndFirst();
    if (server_) server_->Shutdown(GRPCDeadlineNow());
  }
  const std::string& Addr() const { return addr_; }
  void EndFirst() {
    MutexLock lock(&mu_);
    end_ = true;
  }
  size_t Swallowed() {
    MutexLock lock(&mu_);
    return swallowed_;
  }
  std::vector<std::string> Read() {
    MutexLock lock(&mu_);
    return read_;
  }
  int Subscribes() const { return subscribes_.load(); }
  bool Ended() const { return ended_.load(); }

  grpc::Status Uplink(grpc::ServerContext* ctx, grpc::ServerReader<router::UplinkMessage>* reader,
                      google::protobuf::Empty*) override {
    router::UplinkMessage m;
    if (calls_.fetch_add(1) == 0) {
      // Reads on a thread of its own, so that the end comes when told,
      // whatever the client writes meanwhile.
      std::thread t([&] {
        while (reader->Read(&m)) {
          MutexLock lock(&mu_);
          swallowed_++;
        }
      });
      {
        MutexLock lock(&mu_);
        mu_.AwaitUntil(std::chrono::steady_clock::now() + 30s,
                       [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return end_; });
      }
      ctx->TryCancel();
      t.join();
      ended_.store(true);
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "router restarting");
    }
    while (reader->Read(&m)) {
      MutexLock lock(&mu_);
      read_.push_back(m.payload());
    }
    return grpc::Status::OK;
  }

  // Sends no headers until it sends a downlink, which it does once asked
  // to (SendDownlink), on the Subscribe open then.
  grpc::Status Subscribe(grpc::ServerContext* ctx, const router::SubscribeRequest*,
                         grpc::ServerWriter<router::DownlinkMessage>* writer) override {
    subscribes_.fetch_add(1);
    for (int i = 0; i < 3000 && !ctx->IsCancelled(); i++) {
      if (downlinkWanted_.exchange(false)) {
        router::DownlinkMessage m;
        m.set_payload("late");
        writer->Write(m);
      }
      std::this_thread::sleep_for(10ms);
    }
    return grpc::Status::CANCELLED;
  }
  void SendDownlink() { downlinkWanted_.store(true); }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::string addr_;
  std::atomic<int> calls_{0};
  std::atomic<int> subscribes_{0};
  std::atomic<bool> downlinkWanted_{false};
  std::atomic<bool> ended_{false};
  Mutex mu_;
  bool end_ ABSL_GUARDED_BY(mu_) = false;
  size_t swallowed_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> read_ ABSL_GUARDED_BY(mu_);
};

// A call that the router ends (a restart) is no clean end: what it had not
// confirmed goes first, in order, on the next call, and is counted as
// repeated. What the connection was seen alive for a keepalive timeout
// after is confirmed, and counted as forwarded, and not sent again.
TEST_F(ClientTest, WhatAFailedCallHadNotConfirmedIsWrittenAgainFirst) {
  struct Case {
    const char* name;
    bool confirmedBefore;
    std::vector<std::string> want;
  } cases[] = {
      {"not yet confirmed", false, {"\x00", "\x01", "\x02", "\x03"}},
      {"confirmed before the end", true, {"\x03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options.counters = std::make_shared<Counters>();
    SwallowingRouter router;
    ASSERT_FALSE(router.Addr().empty());
    ASSERT_NO_FATAL_FAILURE(Connect(router.Addr()));
    auto up = client->OpenUplink();
    for (int i = 0; i < 3; i++) up->Send(uplink(i));
    ASSERT_TRUE(eventually([&] { return router.Swallowed() == 3; }));
    ASSERT_TRUE(eventually([&] { return options.counters->uplinksWritten.Value() == 3; }));
    EXPECT_EQ(options.counters->uplinksForwarded.Value(), 0u);
    if (c.confirmedBefore) {
      clock.Advance(options.keepaliveTimeout + 2s);
      EXPECT_FALSE(up->CancelIfStalled());
      EXPECT_EQ(options.counters->uplinksForwarded.Value(), 3u);
    }
    router.EndFirst();
    ASSERT_TRUE(eventually([&] { return router.Ended(); }));
    // The client learns of the end at its next write.
    const size_t failed = logs.Count(LogCapture::Has("router: stream failed"));
    up->Send(uplink(3));
    ASSERT_TRUE(logs.WaitCount(failed + 1, LogCapture::Has("router: stream failed")));
    for (int i = 0; i < 50 && router.Read().size() < c.want.size(); i++) {
      clock.Advance(2s);
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(w.empty() ? std::string(1, '\0') : w);
    EXPECT_EQ(router.Read(), want);
    EXPECT_EQ(options.counters->uplinksRepeated.Value(), c.confirmedBefore ? 0u : 3u);
    EXPECT_EQ(options.counters->uplinksUnconfirmed.Value(), 0u);
    up->Close();
    client->Close();
    conn.reset();
  }
}

// Closing drains what is queued to the router until the deadline, then
// throws away the rest and says how much that was.
TEST_F(ClientTest, CloseDrainsUntilTheDeadlineAndCountsTheRest) {
  struct Case {
    const char* name;
    enum { up, down, holding } router;
    size_t discarded;
  } cases[] = {
      {"router takes everything", Case::up, 0},
      {"router gone", Case::down, 5},
      {"router stopped reading", Case::holding, 5},
  };
  size_t uplinksBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HoldingRouter> holding;
    std::unique_ptr<UplinkStream> up;
    if (c.router == Case::holding) {
      holding.emplace();
      ASSERT_NO_FATAL_FAILURE(Connect(holding->Addr()));
      up = client->OpenUplink();
      router::UplinkMessage big;
      big.set_payload(std::string(100'000, 'x'));  // more than the call's window
      for (int i = 0; i < 3; i++) up->Send(big);
    } else {
      ASSERT_NO_FATAL_FAILURE(StartNet());
      ASSERT_NO_FATAL_FAILURE(Connect());
      if (c.router == Case::down) KillNet();
      up = client->OpenUplink();
      if (c.router == Case::down) {
        up->Send(uplink(9));
        ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router: stream failed, reopening")));
      }
    }
    // 5 small ones queued behind whatever is under way (the failed "9" is
    // queued again: 4 more make 5).
    for (int i = 0; i < (c.router == Case::down ? 4 : 5); i++) up->Send(uplink(i));
    up->BeginClose();
    const auto start = std::chrono::steady_clock::now();
    const size_t discarded = up->FinishClose(start + 300ms);
    EXPECT_LE(std::chrono::steady_clock::now() - start, 5s);
    if (c.router == Case::holding) {
      EXPECT_GE(discarded, c.discarded);  // the big ones not yet written too
    } else {
      EXPECT_EQ(discarded, c.discarded);
    }
    if (c.router == Case::up) {
      EXPECT_TRUE(events.WaitCount(uplinksBefore + 5, Events::Is("uplink")));
    }
    uplinksBefore = events.Count(Events::Is("uplink"));
    up.reset();
    client->Close();
    conn.reset();
    net.reset();
  }
}

// A Subscribe the router does not answer is cancelled and reopened after
// its bound, when the connection works; one that is answered is left. A
// router that answers only with its first downlink gets one reopen, not
// one every bound, and its downlink arrives on the call it kept.
TEST_F(ClientTest, UnansweredSubscribeReopensAfterItsBound) {
  SwallowingRouter router;
  ASSERT_FALSE(router.Addr().empty());
  ASSERT_NO_FATAL_FAILURE(Connect(router.Addr()));
  auto down = client->OpenDownlink({});
  ASSERT_TRUE(eventually([&] { return router.Subscribes() == 1; }));
  clock.Advance(internal::kOpeningBound - 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(router.Subscribes(), 1);
  clock.Advance(2s);
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("router: stream failed, reopening")));
  for (int i = 0; i < 50 && router.Subscribes() < 2; i++) {
    clock.Advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(router.Subscribes(), 2);
  EXPECT_STREQ(down->Look().state, "opening");
  // Past the bound again, and several more: the call is kept, as open.
  for (int i = 0; i < 4; i++) {
    clock.Advance(internal::kOpeningBound);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(router.Subscribes(), 2);
  EXPECT_EQ(logs.Count(LogCapture::Has("router: stream failed")), 1u);
  EXPECT_STREQ(down->Look().state, "open");
  router.SendDownlink();
  auto late = std::async(std::launch::async, [&] { return down->Queue().Take(); });
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  auto m = late.get();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload(), "late");
  down->Close();
  down->Wait();
  client->Close();

  ASSERT_NO_FATAL_FAILURE(StartNet());
  ASSERT_NO_FATAL_FAILURE(Connect());
  const size_t failed = logs.Count(LogCapture::Has("router: stream failed"));
  auto answered = client->OpenDownlink({});
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));
  for (int i = 0; i < 10; i++) {
    clock.Advance(10s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(logs.Count(LogCapture::Has("router: stream failed")), failed);
  EXPECT_EQ(events.Count(Events::Is("subscribe")), 1u);
  answered->Close();
  answered->Wait();
}

// The connection is up while its channel has a working connection: down
// once the router has gone, up again once a stream has reconnected it, each
// connection with a new epoch.
TEST_F(ClientTest, RouterConnectionIsUpOnlyWhileConnected) {
  ASSERT_NO_FATAL_FAILURE(StartNet());
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_TRUE(conn->Up());
  const uint64_t first = conn->Epoch();
  EXPECT_EQ(first % 2, 1u);
  auto up = client->OpenUplink();
  KillNet();
  ASSERT_TRUE(eventually([&] { return !conn->Up(); }));
  EXPECT_EQ(conn->Epoch(), first + 1);
  up->Send(uplink(1));
  ASSERT_TRUE(RestartAndAdvanceUntil([&] { return events.Count(Events::Is("uplink")) == 1; }));
  EXPECT_TRUE(conn->Up());
  EXPECT_EQ(conn->Epoch(), first + 2);
  up->Close();
}

// The keepalive pings stay within what the router takes: at its floor they
// keep the connection; closer than that it ends the connection (GOAWAY
// "too_many_pings"), as gRPC's defaults do to a client pinging every
// second. The default interval is that default floor.
TEST_F(ClientTest, KeepalivePingsWithinTheRoutersFloorKeepTheConnection) {
  EXPECT_EQ(ClientOptions{}.keepaliveTime, std::chrono::minutes(5));
  struct Case {
    const char* name;
    std::chrono::milliseconds floor;  // 0: gRPC's default
    std::chrono::milliseconds every;
    bool kept;
  } cases[] = {
      {"every second, server defaults", 0ms, 1000ms, false},
      {"at the floor", 1000ms, 1000ms, true},
      {"three times the floor's rate", 3000ms, 1000ms, false},
  };
  size_t uplinksBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServicesConfig sc;
    sc.routerPingFloor = c.floor;
    sc.out = [this](const std::string& l) { events.Add(l); };
    auto n = StartServices(std::move(sc));
    ASSERT_TRUE(n.has_value());
    net = std::move(*n);
    options.keepaliveTime = c.every;
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_TRUE(conn->Up());
    const uint64_t epoch = conn->Epoch();
    // An open call with traffic: pings are sent only while there are calls.
    auto up = client->OpenUplink();
    up->Send(uplink(1));
    ASSERT_TRUE(events.WaitCount(uplinksBefore + 1, Events::Is("uplink")));
    uplinksBefore++;
    const auto until = std::chrono::steady_clock::now() + (c.kept ? 5s : 10s);
    while (std::chrono::steady_clock::now() < until && conn->Epoch() == epoch)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(conn->Epoch() == epoch, c.kept);
    if (!c.kept) {
      EXPECT_GE(logs.Count(LogCapture::Has("too_many_pings")), 1u);
    }
    up->Close();
    client->Close();
    conn.reset();
    net.reset();
  }
}

// The distribution's Abseil tracks lock order: one graph node per mutex
// ever locked while alive, storage never handed back, so 10,000 sessions'
// gRPC mutexes left about 10 MB behind after they closed. With tracking on,
// the inversion below aborts the process.
void lockBothWays() {
  absl::Mutex a;
  absl::Mutex b;
  {
    absl::MutexLock la(&a);
    absl::MutexLock lb(&b);
  }
  absl::MutexLock lb(&b);
  absl::MutexLock la(&a);
}

TEST(GRPCSetUpTest, LockOrderTrackingIsOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RouteGRPCLog();
        lockBothWays();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
