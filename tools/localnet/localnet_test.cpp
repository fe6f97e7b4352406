#include "common/grpc_deadline.h"
#include "tools/localnet/localnet.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "proto/router.grpc.pb.h"

namespace ferrowick::localnet {
namespace {

using namespace std::chrono_literals;

// Exact comparison of the coordinates works because 52.5, -13.25 and 12 have exact binary forms.
// Comparing an optional with a plain value also fails if the optional is empty, so presence needs
// no check of its own.
TEST(ParseGateway, GatewayOptionTexts) {
  auto full = ParseGateway(
      "id=gw1,token=t,access-token=a,lat=52.5,lng=-13.25,alt=12,brand=Kerlink,model=iBTS,"
      "description=on the roof");
  ASSERT_TRUE(full.has_value()) << full.error().Text();
  EXPECT_EQ(full->id, "gw1");
  EXPECT_EQ(full->token, "t");
  EXPECT_EQ(full->accessToken, "a");
  EXPECT_EQ(full->latitude, 52.5);
  EXPECT_EQ(full->longitude, -13.25);
  EXPECT_EQ(full->altitude, 12);
  EXPECT_EQ(full->brand, "Kerlink");
  EXPECT_EQ(full->model, "iBTS");
  EXPECT_EQ(full->description, "on the roof");

  auto bare = ParseGateway("id=gw2");
  ASSERT_TRUE(bare.has_value());
  // A missing token is an empty string, while the other optional keys stay unset, so "not given"
  // can be told from "given".
  EXPECT_EQ(bare->token, "");
  EXPECT_FALSE(bare->accessToken.has_value());
  EXPECT_FALSE(bare->latitude.has_value());

  // Each text breaks one rule. "alt=1x" starts with a valid number, so it shows that the whole
  // value has to parse, not just its beginning.
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"token=t", "gateway: id is required"},
      {"id=g,lat=north", "gateway: lat is not a number"},
      {"id=g,alt=1x", "gateway: alt is not a number"},
      {"id=g,colour=red", "gateway: unknown key colour"},
      {"id=g,token", "gateway: missing '=' in token"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto g = ParseGateway(c.text);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().Text(), c.error);
  }
}

TEST(Localnet, InputLines) {
  // Declared before ln and so destroyed after it: the callback's target exists for as long as the
  // servers do.
  std::vector<std::string> out;
  Config c;
  c.out = [&](const std::string& l) { out.push_back(l); };
  auto ln = Localnet::Start(c);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  // No waiting here: the ready line is written before Start returns.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "{\"event\":\"ready\",\"router\":\"" + (*ln)->RouterAddr() +
                        "\",\"discovery\":\"" + (*ln)->DiscoveryAddr() + "\",\"account\":\"" +
                        (*ln)->AccountAddr() + "\"}");
  // In turn: no JSON at all, an array instead of an object, a numeric id, no message, a payload
  // that is not base64, and an unknown message field.
  for (const char* line : {"", "[]", R"({"id":1,"message":{}})", R"({"id":"g"})",
                           R"({"id":"g","message":{"payload":"not base64!"}})",
                           R"({"id":"g","message":{"no_such_field":1}})"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE((*ln)->HandleInputLine(line).has_value());
  }
  // "AQ==" is the single byte 0x01. A well-formed line for a gateway nobody subscribed for is a
  // success with count 0, not an error.
  auto none = (*ln)->HandleInputLine(R"({"id":"g","message":{"payload":"AQ=="}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);  // no Subscribe stream open for that gateway
}

// Listen addresses are read by the one host:port parser the bridge and
// gwsim use; the bound address gives the host as asked and the real port.
TEST(Localnet, ListenAddresses) {
  Config v6;
  v6.router = v6.discovery = v6.account = "[::1]:0";
  v6.out = [](const std::string&) {};
  auto ln = Localnet::Start(v6);
  ASSERT_TRUE(ln.has_value()) << ln.error().Text();
  for (const std::string& a : {(*ln)->RouterAddr(), (*ln)->DiscoveryAddr(), (*ln)->AccountAddr()}) {
    EXPECT_TRUE(a.starts_with("[::1]:")) << a;
    EXPECT_NE(a, "[::1]:0");
  }
  struct Case {
    // The member pointer lets one loop put the bad address into each of the three settings in
    // turn, while the other two keep their valid defaults.
    std::string Config::*field;
    const char* address;
    const char* error;
  } cases[] = {
      {&Config::router, "::1:0", "address ::1:0: too many colons in address"},
      {&Config::discovery, "[::1:0", "address [::1:0: missing ']' in address"},
      {&Config::account, "127.0.0.1", "address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Config bad;
    bad.out = [](const std::string&) {};
    bad.*c.field = c.address;
    auto refused = Localnet::Start(bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), c.error);
  }
}

// A literal passed here becomes a string only up to its first zero byte, so payloads given that
// way must not contain one.
router::UplinkMessage uplink(std::string payload) {
  router::UplinkMessage m;
  m.set_payload(std::move(payload));
  return m;
}

// Expected lines are written with the tokens sent; the stand-in shows their
// prints instead.
std::vector<std::string> shown(std::vector<std::string> lines) {
  // The pattern itself contains )" and would end a plain raw string early, hence the "re"
  // delimiter. Group 1 is the token between its quotes.
  static const std::regex token(R"re("token":"([^"]*)")re");
  for (auto& line : lines) {
    std::smatch m;
    // Only the first token of a line is replaced, and a line without one stays as it is. With
    // "good" the field becomes "token":"sha256:770e607624d68926". The match points into line, so
    // the new text is built completely before it is assigned.
    if (std::regex_search(line, m, token))
      line = m.prefix().str() + "\"token\":\"" + TokenPrint(m[1].str()) + "\"" + m.suffix().str();
  }
  return lines;
}

TEST(TokenPrint, TellsTokensApartWithoutShowingThem) {
  // The first 8 bytes of SHA-256("good"), computed elsewhere.
  EXPECT_EQ(TokenPrint("good"), "sha256:770e607624d68926");
  // A token that merely extends another one must get a different print.
  EXPECT_NE(TokenPrint("good"), TokenPrint("goodX"));
  EXPECT_EQ(TokenPrint(""), "");
}

// A stand-in, a channel to its router and the lines it writes.
class RouterTest : public ::testing::Test {
 protected:
  void Start(Config c = {}) {
    // Added to whatever gateways the test configured, so "gw1" with "good" is known everywhere;
    // other IDs count as strangers.
    c.gateways.push_back({.id = "gw1", .token = "good"});
    // Without a grace period, calls still open at shutdown are cancelled at once instead of
    // holding up the test.
    c.shutdownGrace = 0ms;
    c.out = [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    };
    auto n = Localnet::Start(std::move(c));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    net = std::move(*n);
    grpc::ChannelArguments args;
    // With retries off, gRPC does not send a failed call again, so one refused stream gives one
    // refused line.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    stub = router::Router::NewStub(
        grpc::CreateCustomChannel(net->RouterAddr(), grpc::InsecureChannelCredentials(), args));
  }

  // The call keeps pointers to ctx and resp, so they must stay in place and outlive the writer.
  // Heap allocation fixes their address, and the member order destroys the writer first.
  struct Stream {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    std::unique_ptr<grpc::ClientWriter<router::UplinkMessage>> writer;
  };

  std::unique_ptr<Stream> Open(const std::string& id, const std::string& token) {
    auto s = std::make_unique<Stream>();
    s->ctx.AddMetadata("id", id);
    s->ctx.AddMetadata("token", token);
    // Bounds every blocking read, write and Finish on the stream: a server that hangs fails the
    // test rather than stalling it.
    s->ctx.set_deadline(GRPCDeadlineAfter(10s));
    s->writer = stub->Uplink(&s->ctx, &s->resp);
    return s;
  }

  // One whole Uplink stream: the messages, then the end of the stream.
  grpc::Status Send(const std::string& id, const std::string& token,
                    const std::vector<router::UplinkMessage>& msgs) {
    auto s = Open(id, token);
    for (const auto& m : msgs) {
      if (!s->writer->Write(m)) break;  // a refused stream ends early
    }
    // Tells the server that no more messages follow; Finish then waits for its status. After a
    // refusal that status carries the code and text, so a failed write needs no handling of its
    // own.
    s->writer->WritesDone();
    return s->writer->Finish();
  }

  // The lines after the ready line.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return {lines_.begin() + 1, lines_.end()};
  }

  // Waits until n lines follow the ready line; false after 10 s.
  bool WaitLines(size_t n) {
    std::unique_lock lock(mu_);
    // The extra one is the ready line. The condition is checked before the first wait, so lines
    // that arrived earlier count too.
    return cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n + 1; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  // Declared after the mutex, condition variable and lines, so that the servers are destroyed
  // before the state their callback uses.
  std::unique_ptr<Localnet> net;
  std::unique_ptr<router::Router::Stub> stub;
};

TEST_F(RouterTest, UplinkStreamsReportEachMessageOrAreRefused) {
  Start();
  struct Case {
    const char* id;
    const char* token;
    grpc::StatusCode code;
    std::vector<std::string> lines;
  } cases[] = {
      {"gw1", "good", grpc::StatusCode::OK,
       {R"({"event":"uplink","id":"gw1","token":"good","message":{"payload":"AQI="}})",
        R"({"event":"uplink","id":"gw1","token":"good","message":{"payload":"Aw=="}})",
        R"({"event":"uplink_end","id":"gw1","token":"good","messages":2})"}},
      // A known gateway with another token: no message is reported.
      {"gw1", "bad", grpc::StatusCode::UNAUTHENTICATED,
       {R"({"event":"refused","stream":"uplink","id":"gw1","token":"bad"})"}},
      // Unknown gateways are taken with any token.
      {"stranger", "any", grpc::StatusCode::OK,
       {R"({"event":"uplink","id":"stranger","token":"any","message":{"payload":"AQI="}})",
        R"({"event":"uplink","id":"stranger","token":"any","message":{"payload":"Aw=="}})",
        R"({"event":"uplink_end","id":"stranger","token":"any","messages":2})"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.token);
    auto st = Send(c.id, c.token, {uplink("\x01\x02"), uplink("\x03")});
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    if (c.code != grpc::StatusCode::OK) {
      EXPECT_EQ(st.error_message(), "token refused");
    }
    // The stand-in reports a stream's messages and its end before it ends it.
    auto lines = Lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + seen, lines.end()), shown(c.lines));
    seen = lines.size();
  }
}

// The total of 4 is 3 from "a" plus 1 from "b". Stream "c" ends without a message and "gw1" is
// refused, so neither adds to the 2 streams. The refusal is still reported as a line, but no
// uplink or uplink_end is.
TEST_F(RouterTest, CountOnlyCountsMessagesAndTheStreamsThatCarriedOne) {
  Config c;
  c.countOnly = true;
  Start(c);
  EXPECT_TRUE(Send("a", "t", {uplink("1"), uplink("2"), uplink("3")}).ok());
  EXPECT_TRUE(Send("b", "t", {uplink("1")}).ok());
  EXPECT_TRUE(Send("c", "t", {}).ok());
  EXPECT_FALSE(Send("gw1", "bad", {uplink("1")}).ok());
  auto n = net->Received();
  EXPECT_EQ(n.uplinks, 4u);
  EXPECT_EQ(n.uplinkStreams, 2u);
  EXPECT_EQ(n.statuses, 0u);
  EXPECT_EQ(Lines(), shown({R"({"event":"refused","stream":"uplink","id":"gw1","token":"bad"})"}));
}

TEST_F(RouterTest, EchoDownlinkAnswersOnTheGatewaysSubscription) {
  Config c;
  c.echoDownlink = true;
  Start(c);
  grpc::ClientContext sub;
  sub.AddMetadata("id", "gw1");
  sub.AddMetadata("token", "good");
  sub.set_deadline(GRPCDeadlineAfter(10s));
  auto reader = stub->Subscribe(&sub, router::SubscribeRequest());
  // Once this line is there the subscription is registered, and it is sure to come before any
  // uplink line, which the check of Lines()[0] relies on.
  ASSERT_TRUE(WaitLines(1));
  ASSERT_EQ(Lines()[0], shown({R"({"event":"subscribe","id":"gw1","token":"good"})"})[0]);

  auto up = uplink("\x40\x01");
  up.mutable_gateway_metadata()->set_timestamp(5);
  up.mutable_gateway_metadata()->set_frequency(868'100'000);
  up.mutable_protocol_metadata()->mutable_lorawan()->set_data_rate("SF7BW125");
  up.mutable_protocol_metadata()->mutable_lorawan()->set_coding_rate("4/5");
  EXPECT_TRUE(Send("gw1", "good", {up}).ok());

  router::DownlinkMessage down;
  ASSERT_TRUE(reader->Read(&down));
  EXPECT_EQ(down.payload(), "\x40\x01");
  // The downlink is set 1,000,000 after the uplink's timestamp of 5; payload, frequency and rates
  // come back unchanged.
  EXPECT_EQ(down.gateway_configuration().timestamp(), 1'000'005u);
  EXPECT_EQ(down.gateway_configuration().frequency(), 868'100'000u);
  EXPECT_EQ(down.protocol_configuration().lorawan().data_rate(), "SF7BW125");
  EXPECT_EQ(down.protocol_configuration().lorawan().coding_rate(), "4/5");
  // The subscription has no end of its own, so the client cancels it before the reader goes away.
  sub.TryCancel();
}

// More streams than the stand-in keeps requested, some of them silent: all
// are ended by Shutdown, and nothing of theirs outlives it.
TEST_F(RouterTest, ShutdownEndsStreamsStillOpen) {
  Start();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 100; i++) {
    streams.push_back(Open("gw-" + std::to_string(i), "t"));
    // Every fourth stream stays silent: 25 send nothing and 75 send one message each.
    if (i % 4 != 0) {
      EXPECT_TRUE(streams.back()->writer->Write(uplink("x")));
    }
  }
  // One uplink line per writing stream. None has ended its writes, so no uplink_end line can be
  // among the 75.
  ASSERT_TRUE(WaitLines(75));
  net->Shutdown();
  for (auto& s : streams) EXPECT_FALSE(s->writer->Finish().ok());
}

}  // namespace
}  // namespace ferrowick::localnet
