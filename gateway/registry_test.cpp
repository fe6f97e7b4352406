/*
 * Checks the registry's storing, expiry and callback vetoes against a fake clock that the tests
 * advance by hand, so that time limits are hit exactly. The callbacks are lambdas that record or
 * count their calls and return an empty Error to allow a change. An Error tests true when it is
 * set, hence ASSERT_FALSE for success.
 */
#include "gateway/registry.h"
#include "tests/support/fake_clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

namespace ferrowick::gateway {
namespace {

using namespace std::chrono_literals;

UDPAddr loopback(uint16_t port) {
  UDPAddr a;
  auto& s = reinterpret_cast<sockaddr_in&>(a.storage);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof s;
  return a;
}

TEST(Registry, GetUnknown) {
  FakeClock clock;
  Registry reg(clock, nullptr, nullptr);
  auto g = reg.get(lorawan::EUI64{{1}});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), errGatewayDoesNotExist);
}

TEST(Registry, SetCallsOnNewOnceAndReplacesWhole) {
  FakeClock clock;
  std::vector<lorawan::EUI64> seen;
  Registry reg(clock, [&](const lorawan::EUI64& m) { seen.push_back(m); return Error{}; }, nullptr);
  lorawan::EUI64 mac{{1, 2}};
  ASSERT_FALSE(reg.set(mac, {loopback(1), clock.Monotonic(), 1}));
  // Makes the second record's lastSeen differ from the first's, so that a time left over from the
  // first would show.
  clock.Advance(5s);
  ASSERT_FALSE(reg.set(mac, {loopback(2), clock.Monotonic(), 2}));
  EXPECT_EQ(seen.size(), 1u);
  auto g = reg.get(mac);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->addr, loopback(2));
  EXPECT_EQ(g->lastSeen, clock.Monotonic());
  EXPECT_EQ(g->protocolVersion, 2);
}

TEST(Registry, OnNewFailureStoresNothingAndIsRetried) {
  FakeClock clock;
  Error refuse = Error::New("no");
  int calls = 0;
  Registry reg(clock, [&](const lorawan::EUI64&) { return ++calls == 1 ? refuse : Error{}; }, nullptr);
  lorawan::EUI64 mac{{7}};
  EXPECT_EQ(reg.set(mac, {loopback(1), clock.Monotonic(), 2}), refuse);
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_FALSE(reg.set(mac, {loopback(1), clock.Monotonic(), 2}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(reg.size(), 1u);
}

TEST(Registry, ExpiryBoundary) {
  FakeClock clock;
  std::vector<lorawan::EUI64> deleted;
  Registry reg(clock, nullptr, [&](const lorawan::EUI64& m) { deleted.push_back(m); return Error{}; });
  lorawan::EUI64 mac{{9}};
  ASSERT_FALSE(reg.set(mac, {loopback(1), clock.Monotonic(), 2}));
  clock.Advance(1min);
  ASSERT_FALSE(reg.cleanup());
  EXPECT_TRUE(reg.get(mac)) << "exactly one minute stays";
  EXPECT_TRUE(deleted.empty());
  // At exactly one minute lastSeen equals the threshold and the gateway stays; one nanosecond more
  // puts the threshold above it.
  clock.Advance(1ns);
  ASSERT_FALSE(reg.cleanup());
  EXPECT_FALSE(reg.get(mac));
  EXPECT_EQ(deleted, std::vector<lorawan::EUI64>{mac});
}

TEST(Registry, OnDeleteFailureStopsCleanup) {
  FakeClock clock;
  Error refuse = Error::New("busy");
  std::vector<lorawan::EUI64> visited;
  lorawan::EUI64 failing;
  Registry reg(clock, nullptr, [&](const lorawan::EUI64& m) {
    visited.push_back(m);
    // The second call fails, whichever gateway it is for, as the map's order is unspecified. The
    // comma expression notes the identifier and yields the error. Later calls find three or more
    // entries and succeed, so the second cleanup can finish.
    return visited.size() == 2 ? (failing = m, refuse) : Error{};
  });
  for (uint8_t i = 1; i <= 3; i++) ASSERT_FALSE(reg.set(lorawan::EUI64{{i}}, {loopback(i), clock.Monotonic(), 2}));
  clock.Advance(2min);
  EXPECT_EQ(reg.cleanup(), refuse);
  // The first visited is gone, the failing one and the unvisited one stay.
  EXPECT_FALSE(reg.get(visited[0]));
  EXPECT_TRUE(reg.get(failing));
  EXPECT_EQ(reg.size(), 2u);
  // The next run retries and finishes.
  EXPECT_FALSE(reg.cleanup());
  EXPECT_EQ(reg.size(), 0u);
}

}  // namespace
}  // namespace ferrowick::gateway
