#include "backend/thethingsnetwork/account_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/ttn_services.h"
#include "tests/support/ttn_support.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// An account server that records each request's path and authorisation.
class Server {
 public:
  explicit Server(testing_support::AccountBehaviour behaviour = {}, int status = 200) {
    auto s = testing_support::StartAccountService(
        behaviour, [this, status](const std::string&, const std::string& path, const std::string& auth) {
          std::lock_guard lock(mu);
          requests.emplace_back(path, auth);
          return testing_support::AccountReply{status, R"({"token":{"access_token":"T"}})"};
        });
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
  }
  std::string URL() const { return "http://" + server->Addr(); }
  size_t Count() {
    std::lock_guard lock(mu);
    return requests.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> requests;  // guarded by mu
  std::unique_ptr<testing_support::AccountService> server;
};

struct Outcomes {
  std::atomic<int> ok{0}, failed{0};
  AccountLookups::Done Done() {
    return [this](const Result<AccountGateway>& r) { (r ? ok : failed)++; };
  }
};

TEST(AccountLookups, EachLookupCarriesItsOwnCredential) {
  Server s;
  AccountLookups lookups(s.URL());
  Outcomes out;
  struct Case {
    const char* id;
    AccountCredential cred;
    const char* auth;  // the Authorization header the server saw
  } cases[] = {
      {"bearer-gw", AccountCredential::Bearer("tok-1"), "Bearer tok-1"},
      {"key-gw", AccountCredential::Key("key-2"), "key key-2"},
      {"eui-0102030405060708", AccountCredential::Basic("client", "secret"),
       "Basic Y2xpZW50OnNlY3JldA=="},
      {"no/auth gw", AccountCredential{}, ""},
  };
  for (const auto& c : cases) ASSERT_TRUE(lookups.Watch(c.id, c.cred, out.Done()).has_value());
  ASSERT_TRUE(eventually([&] { return out.ok == 4; }));
  std::map<std::string, std::string> seen(s.requests.begin(), s.requests.end());
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen["/api/v2/gateways/bearer-gw"], "Bearer tok-1");
  EXPECT_EQ(seen["/api/v2/gateways/key-gw"], "key key-2");
  EXPECT_EQ(seen["/api/v2/gateways/eui-0102030405060708"], "Basic Y2xpZW50OnNlY3JldA==");
  EXPECT_EQ(seen["/api/v2/gateways/no%2Fauth%20gw"], "");  // one path segment, escaped
  EXPECT_EQ(lookups.Watched(), 0u);  // succeeded: watched no more
}

// After a failure the lookup is tried again after 5 s, 10 s, 20 s ... up to
// the cap, until Cancel.
TEST(AccountLookups, RetriesWithBackoffUntilCancelled) {
  Server s({}, 500);
  FakeClock clock;
  AccountLookupOptions o;
  o.clock = &clock;
  o.maxBackoff = 20s;
  AccountLookups lookups(s.URL(), o);
  Outcomes out;
  auto id = lookups.Watch("gw", AccountCredential{}, out.Done());
  ASSERT_TRUE(id.has_value());
  for (int i = 1; i <= 5; i++) {
    ASSERT_TRUE(eventually([&] { return out.failed == i; }));
    Duration backoff = std::min<Duration>(5s * (1 << (i - 1)), 20s);
    clock.Advance(backoff - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.Count(), static_cast<size_t>(i)) << "too early, attempt " << i;
    clock.Advance(1ms);
  }
  ASSERT_TRUE(eventually([&] { return out.failed == 6; }));
  lookups.Cancel(*id);
  EXPECT_EQ(lookups.Watched(), 0u);
  clock.Advance(1h);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(out.failed, 6);
}

// Many at once on the one thread: a slow server costs its delay about once,
// not once per lookup. A silent one holds nothing up: the time-out ends
// each lookup, and destruction does not wait for them.
TEST(AccountLookups, ManyAtOnceAndNothingWaitsForASilentServer) {
  {
    Server slow({.delay = 100ms});
    AccountLookups lookups(slow.URL());
    Outcomes out;
    for (int i = 0; i < 200; i++) {
      ASSERT_TRUE(lookups.Watch("gw-" + std::to_string(i), AccountCredential{}, out.Done()));
    }
    ASSERT_TRUE(eventually([&] { return out.ok == 200; }));
  }
  Server silent({.neverAnswer = true});
  AccountLookupOptions o;
  o.timeout = 200ms;
  o.maxWatched = 3;
  auto lookups = std::make_unique<AccountLookups>(silent.URL(), o);
  Outcomes out;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(lookups->Watch("gw", AccountCredential{}, out.Done()));
  EXPECT_FALSE(lookups->Watch("one too many", AccountCredential{}, out.Done()).has_value());
  ASSERT_TRUE(eventually([&] { return out.failed == 3; }));
  ASSERT_TRUE(eventually([&] { return silent.Count() >= 3; }));
  lookups.reset();  // abandons what is under way
  EXPECT_EQ(out.ok, 0);
}


// A flood of gateways whose lookups fail (spoofed EUIs) writes a few full
// lines and one summary, not a line per gateway; a gateway logged in full
// is not logged in full again on its retries.
// An account server that fails every lookup, on a test clock, with the log
// captured.
class FailingLookups : public ::testing::Test {
 protected:
  static AccountLookupOptions on(FakeClock& clock) {
    AccountLookupOptions o;
    o.clock = &clock;
    return o;
  }
  testing_support::LogCapture logs;
  Server s{{}, 500};
  FakeClock clock;
  AccountLookups lookups{s.URL(), on(clock)};
  Outcomes out;
};

TEST_F(FailingLookups, FailuresOfManyGatewaysAreSummarised) {
  constexpr int kGateways = 200;
  for (int i = 0; i < kGateways; i++) {
    ASSERT_TRUE(lookups.Watch("eui-" + std::to_string(i), AccountCredential{}, out.Done()));
  }
  ASSERT_TRUE(eventually([&] { return out.failed == kGateways; }));
  auto full = [&] { return logs.Count(testing_support::LogCapture::Has("could not get config for gateway")); };
  auto summaries = [&] { return logs.Count(testing_support::LogCapture::Has("account lookups failed")); };
  EXPECT_EQ(full(), 10u);
  EXPECT_LE(summaries(), 1u);
  // Every gateway fails again after its back-off; within the minute the
  // counts wait for the next summary.
  clock.Advance(5s);
  ASSERT_TRUE(eventually([&] { return out.failed == 2 * kGateways; }));
  EXPECT_EQ(full(), 10u);
  EXPECT_LE(summaries(), 1u);
  clock.Advance(1min);
  ASSERT_TRUE(eventually([&] { return summaries() >= 1u && logs.Count(testing_support::LogCapture::Has("failed=")) >= 1u; }));
  EXPECT_LE(full(), 20u) << "at most ten gateways a minute in full";
  EXPECT_FALSE(logs.Count(testing_support::LogCapture::Has("Authorization")));
}

// A gateway ID is the sender's; the failure's text names the path it is in,
// so both the full line and the summary carry a bounded prefix of it.
TEST_F(FailingLookups, LinesCarryABoundedPrefixOfTheError) {
  const std::string longID(20000, 'g');
  for (int i = 0; i < 12; i++) {
    ASSERT_TRUE(lookups.Watch(longID + std::to_string(i), AccountCredential{}, out.Done()));
  }
  ASSERT_TRUE(eventually([&] { return out.failed == 12; }));
  clock.Advance(1min);
  ASSERT_TRUE(eventually([&] { return logs.Count(testing_support::LogCapture::Has("account lookups failed")) >= 1u; }));
  size_t errorFields = 0;
  for (const auto& l : logs.All()) {
    size_t at = l.find("error=");
    if (at == std::string::npos) continue;
    errorFields++;
    // The ID is in the line once in full, as GatewayID; the error field
    // carries only the start of the path that holds it.
    std::string_view error = std::string_view(l).substr(at, l.find(" retry_s=", at) - at);
    EXPECT_LE(std::count(error.begin(), error.end(), 'g'), 160) << error.substr(0, 300);
    EXPECT_NE(error.find("..."), std::string_view::npos) << "the cut is marked";
  }
  EXPECT_GE(errorFields, 11u) << "ten in full and a summary";
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
