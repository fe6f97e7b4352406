/*
 * Runs real endpoints on loopback ports chosen by the kernel and queries them over HTTP with
 * Fetch. Served holds what an endpoint reads, and the tests change it between requests to see the
 * next answer follow. Time comes from a fake clock, so heartbeats run out by Advance and not by
 * waiting. One test drives Readiness without a server, and the last one counts file descriptors to
 * show that refused starts leave none open.
 */
#include "ops/http_endpoint.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>

#include "ops/gateways_json.h"
#include "ops/status_page.h"
#include "tests/support/ops_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/gateway_views.h"

namespace ferrowick::ops {
namespace {

using testing::Fetch;

// The order of the members matters: beats takes clock, and reg takes metrics and gateways, so
// those come first; destruction runs the other way round. Tests declare a Served before the
// endpoint, which therefore ends before the things it points to.
struct Served {
  FakeClock clock;
  Heartbeats beats{clock};
  Registry metrics;
  Readiness readiness;
  Gauge gateways;
  Registry::Registration reg = metrics.Add({GaugeFamily("ferrowick_gateways", "Gateways now.", gateways)});
};

TEST(HTTPEndpoint, ServesMetricsHealthAndReadiness) {
  Served s;
  auto e = HTTPEndpoint::Start("127.0.0.1:0", s.metrics, s.readiness, s.beats);
  ASSERT_TRUE(e) << e.error().Text();
  std::string base = "http://" + (*e)->Address();
  EXPECT_TRUE((*e)->Address().starts_with("127.0.0.1:"));
  // The reported address must carry the port the kernel picked, not the 0 that was asked for.
  EXPECT_NE((*e)->Address(), "127.0.0.1:0");

  // Set after the start, so a 4 in the answer shows that the metrics are rendered for the request.
  s.gateways.Set(4);
  auto m = Fetch(base + "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The leading newline ties the match to the start of a line, so a comment line naming the metric
  // does not count.
  EXPECT_NE(m.body.find("\nferrowick_gateways 4\n"), std::string::npos) << m.body;

  EXPECT_EQ(Fetch(base + "/healthz").status, 200);
  auto notReady = Fetch(base + "/readyz");
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "waiting for: the UDP listener, the router connection\n");
  s.readiness.Set(Condition::UDPListening);
  EXPECT_EQ(Fetch(base + "/readyz").body, "waiting for: the router connection\n");
  s.readiness.Set(Condition::RouterConnected);
  auto ready = Fetch(base + "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");

  // "/" is a 404 here because this endpoint was started without a gateway source.
  struct {
    const char* path;
    const char* method;
    long status;
  } rows[] = {
      {"/metrics", "HEAD", 200},
      {"/nothing", "GET", 404},
      {"/", "GET", 404},
      {"/metrics", "POST", 405},
      {"/metrics?x=1", "GET", 200},  // the query is not part of the path
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    EXPECT_EQ(Fetch(base + r.path, r.method).status, r.status);
  }
}

TEST(HTTPEndpoint, HealthNamesTheStuckLoopsAndReadinessFollowsTheRouter) {
  using namespace std::chrono_literals;
  Served s;
  auto e = HTTPEndpoint::Start("127.0.0.1:0", s.metrics, s.readiness, s.beats);
  ASSERT_TRUE(e) << e.error().Text();
  std::string base = "http://" + (*e)->Address();

  auto a = s.beats.Register("uplink-pump-0", 5s);
  auto b = s.beats.Register("downlink-pump", 5s);
  auto c = s.beats.Register("stats-pump", 10s);
  // At 6 s both a and b are past their 5 s. The late beat of b starts its count afresh, while a
  // has not beaten since it was registered.
  s.clock.Advance(6s);
  c->Beat();
  b->Beat();
  s.clock.Advance(5s);  // a: 11 s without a beat; b: 5 s, not beyond its period; c: 5 s of 10
  auto health = Fetch(base + "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "stuck: uplink-pump-0\n");
  // Now b is at 6 s of its 5 and joins the list, while c is at 6 s of 10 and stays off it.
  s.clock.Advance(1s);
  EXPECT_EQ(Fetch(base + "/healthz").body, "stuck: uplink-pump-0, downlink-pump\n");
  a->Beat();
  b->Beat();
  health = Fetch(base + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  // Atomic because the test writes it while the probe reads it on the server's thread.
  std::atomic<bool> routerUp{true};
  s.readiness.Set(Condition::UDPListening);
  s.readiness.Set(Condition::RouterConnected);
  // The condition is already set; from here on the probe has a say as well, so readiness can be
  // lost and regained.
  s.readiness.Follow(Condition::RouterConnected, [&] { return routerUp.load(); });
  EXPECT_EQ(Fetch(base + "/readyz").status, 200);
  routerUp = false;
  auto down = Fetch(base + "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "waiting for: the router connection\n");
  routerUp = true;
  EXPECT_EQ(Fetch(base + "/readyz").status, 200);
  // Stopping outweighs both conditions, although they are set and the probe still says true.
  s.readiness.Stop();
  auto stopping = Fetch(base + "/readyz");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "shutting down\n");
}

TEST(Readiness, AnnouncesOnceAndAProbeNeverCountsBeforeItsConditionIsSet) {
  Readiness r;
  int asked = 0;
  r.Follow(Condition::RouterConnected, [&] {
    asked++;
    return true;
  });
  // Set returns true just for the call that completes the conditions, which lets a caller announce
  // readiness once: false here with one missing, true for the second, false for its repeat.
  EXPECT_FALSE(r.Set(Condition::UDPListening));
  EXPECT_EQ(r.Check().text, "waiting for: the router connection");
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(r.Set(Condition::RouterConnected));
  EXPECT_FALSE(r.Set(Condition::RouterConnected));
  EXPECT_TRUE(r.Ready());
  // Two calls of Set and one of Ready have asked the probe once between them.
  EXPECT_EQ(asked, 1);
  r.Stop();
  EXPECT_FALSE(r.Ready());
  r.Follow(Condition::RouterConnected, [&] { return asked++ > 0; });  // too late: let go at once
  EXPECT_EQ(r.Check().text, "shutting down");
  // Still 1: after Stop neither the old probe nor the late one was asked.
  EXPECT_EQ(asked, 1);
}

// The address comes back with its brackets, so it fits into a URL unchanged. The machine running
// the test needs an IPv6 loopback.
TEST(HTTPEndpoint, ServesIPv6Loopback) {
  Served s;
  auto e = HTTPEndpoint::Start("[::1]:0", s.metrics, s.readiness, s.beats);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_TRUE((*e)->Address().starts_with("[::1]:"));
  EXPECT_EQ(Fetch("http://" + (*e)->Address() + "/healthz").status, 200);
}

TEST(HTTPEndpoint, ServesTheGatewaysOnceAttached) {
  using namespace std::chrono_literals;
  namespace fixture = ferrowick::testing;
  Served s;
  GatewaySource source;
  // The page gets the same fake clock that dates the views below, so their ages do not depend on
  // when the test runs.
  auto e = HTTPEndpoint::Start("127.0.0.1:0", s.metrics, s.readiness, s.beats, &source, s.clock);
  ASSERT_TRUE(e) << e.error().Text();
  std::string base = "http://" + (*e)->Address();

  // Before the backends are up: none known, and the page says so.
  auto empty = Fetch(base + "/gateways");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, "application/json");
  EXPECT_EQ(empty.body, "[]");
  EXPECT_NE(Fetch(base + "/").body.find("No gateway known."), std::string::npos);

  // Gateway 2 was heard 1 s ago and gateway 1 5 s ago, which settles the order expected on the
  // page. The markup in the second description is there for the escaping check.
  fixture::FakeGatewayViews views({fixture::FullView(1, s.clock.Now(), 5s, "roof"),
                                   fixture::FullView(2, s.clock.Now(), 1s, "<b>cellar</b>")});
  GatewaySource::Attachment attached = source.Attach(views);

  auto all = Fetch(base + "/gateways");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, GatewaysJSON(views.All()));
  EXPECT_NE(all.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << all.headers;

  const std::string second = GatewayJSON(*views.One(fixture::TestEUI(2)));
  // One text serves three rows, because "0102" is two bytes and the other two are none, and the
  // parser wants eight.
  const std::string shortEUI = "malformed eui: lorawan: exactly 8 bytes are expected\n";
  // A well-formed identifier that no view has is a 404, a malformed one a 400. For the "zz" row
  // just the start of the message is checked, not the parser's reason.
  struct {
    const char* query;
    long status;
    std::string body;  // empty: any
  } rows[] = {
      {"?eui=0102030405060702", 200, second},
      {"?eui=0102030405060702&eui=nonsense", 200, second},  // the first counts
      {"?eui=01020304050607FF", 404, "gateway not known\n"},
      {"?eui=0102", 400, shortEUI},
      {"?eui=01020304050607zz", 400, ""},
      {"?eui=", 400, shortEUI},
      {"?eui", 400, shortEUI},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    auto got = Fetch(base + "/gateways" + r.query);
    EXPECT_EQ(got.status, r.status);
    if (r.status == 400) {
      EXPECT_TRUE(got.body.starts_with("malformed eui: ")) << got.body;
    }
    if (!r.body.empty()) {
      EXPECT_EQ(got.body, r.body);
    }
  }

  auto page = Fetch(base + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.headers.find(std::string("Content-Security-Policy: ") + StatusPageSecurityPolicy), std::string::npos)
      << page.headers;
  // Newest first unless asked otherwise.
  auto at = [](const std::string& body, const char* eui) { return body.find(std::string("data-eui=\"") + eui); };
  // Positions in the page stand for the order of the rows: gateway 2, the newer, comes first, and
  // with order=asc it comes after gateway 1.
  EXPECT_LT(at(page.body, "0102030405060702"), at(page.body, "0102030405060701"));
  auto oldest = Fetch(base + "/?order=asc");
  EXPECT_GT(at(oldest.body, "0102030405060702"), at(oldest.body, "0102030405060701"));
  EXPECT_NE(page.body.find("&lt;b&gt;cellar&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(Fetch(base + "/gateways", "POST").status, 405);

  // Detached, as before the backends end: nothing of them is read any more.
  attached.reset();
  // The list falls back to an empty array with status 200, while a single gateway that was served
  // a moment ago becomes a 404.
  EXPECT_EQ(Fetch(base + "/gateways").body, "[]");
  EXPECT_EQ(Fetch(base + "/gateways?eui=0102030405060702").status, 404);
}

// No source at all differs from a source with nothing attached: the pages are missing, where the
// other answers "[]".
TEST(HTTPEndpoint, WithoutAGatewaySourceThePagesAreNotThere) {
  Served s;
  auto e = HTTPEndpoint::Start("127.0.0.1:0", s.metrics, s.readiness, s.beats);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(Fetch("http://" + (*e)->Address() + "/gateways").status, 404);
  EXPECT_EQ(Fetch("http://" + (*e)->Address() + "/").status, 404);
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor opendir uses is
// counted as well, but in each call alike, so comparing two results is sound.
size_t openFDs() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(HTTPEndpoint, RefusesBadAddressesAndClosesWhatItOpened) {
  Served s;
  // Stays up through the loop so that the last row finds its port taken.
  auto first = HTTPEndpoint::Start("127.0.0.1:0", s.metrics, s.readiness, s.beats);
  ASSERT_TRUE(first);
  // Taken with the first endpoint running, so its own descriptors are part of the baseline.
  size_t fds = openFDs();
  struct {
    std::string bind;
    std::string error;
  } rows[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"127.0.0.1:http-nope", "lookup 127.0.0.1:http-nope: "},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
      {(*first)->Address(), "listen tcp " + (*first)->Address() + ": Address already in use"},
  };
  // Errors are matched by their beginning, since the end of the lookup message comes from the
  // system's resolver.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bind);
    auto e = HTTPEndpoint::Start(r.bind, s.metrics, s.readiness, s.beats);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Text().starts_with(r.error)) << e.error().Text();
  }
  EXPECT_EQ(openFDs(), fds);
  // This resets the unique_ptr inside the result, which destroys the endpoint.
  first->reset();
  EXPECT_LT(openFDs(), fds);  // the listener closed with the endpoint
}

}  // namespace
}  // namespace ferrowick::ops
