#include "gateway/fair_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace ferrowick::gateway {
namespace {

using namespace std::chrono_literals;

IPKey ip(uint8_t last) {
  IPKey k;
  k.bytes[15] = last;
  return k;
}

// What each address in a phase must come out with.
enum class Keeps {
  All,  // nothing refused
  Cut,  // refused, and in the phase's last window at most 3/4 of what it sent admitted
  Any,
};

// A few windows of traffic, ten batches a window: each address (by index)
// sends `perWindow[i]` datagrams a window, interleaved; after each full
// batch the loop reports its queue at `fill` of the buffer, the fill then
// moving by `step` a batch (within 0..1; at 1 the kernel drops).
struct Phase {
  int windows;
  std::vector<uint32_t> perWindow;
  bool full;
  double fill, step;
  std::vector<Keeps> keeps;
};

struct Case {
  const char* name;
  std::vector<Phase> phases;
  std::optional<uint32_t> limitAtEnd;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr auto window = 10ms;
constexpr int batchesPerWindow = 10;
constexpr uint32_t floorShare = 4;

std::vector<Keeps> flood(Keeps flooder, size_t light) {
  std::vector<Keeps> k{flooder};
  k.resize(light + 1, Keeps::All);
  return k;
}

class FairShareTable : public testing::TestWithParam<Case> {};

TEST_P(FairShareTable, Phases) {
  const Case& c = GetParam();
  FairShare share({.window = window, .floor = floorShare, .alone = 5});
  auto t = FairShare::Clock::time_point{} + 1h;
  uint32_t drops = 0;
  std::vector<uint64_t> refusedInCase;
  for (size_t p = 0; p < c.phases.size(); p++) {
    const Phase& ph = c.phases[p];
    size_t n = ph.perWindow.size();
    refusedInCase.resize(std::max(refusedInCase.size(), n));
    std::vector<uint64_t> refused(n), lastSent(n), lastAdmitted(n);
    double fill = ph.fill;
    for (int w = 0; w < ph.windows; w++, t += window) {
      std::fill(lastSent.begin(), lastSent.end(), 0);
      std::fill(lastAdmitted.begin(), lastAdmitted.end(), 0);
      for (int b = 0; b < batchesPerWindow; b++) {
        std::vector<uint32_t> left(n);
        size_t received = 0;
        for (size_t a = 0; a < n; a++) {
          left[a] =
              ph.perWindow[a] * (b + 1) / batchesPerWindow - ph.perWindow[a] * b / batchesPerWindow;
          received += left[a];
        }
        if (received == 0) continue;
        FairShare::Queue q{static_cast<uint32_t>(fill * (1 << 20)), 1 << 20, drops};
        share.StartBatch(t + b * window / batchesPerWindow, received,
                         ph.full ? received : 4 * received, q);
        fill = std::clamp(fill + ph.step, 0.0, 1.0);
        if (fill >= 1) drops += 10;
        for (bool more = true; more;) {
          more = false;
          for (size_t a = 0; a < n; a++) {
            if (left[a] == 0) continue;
            left[a]--;
            more = true;
            lastSent[a]++;
            if (share.Admit(ip(static_cast<uint8_t>(a + 1))))
              lastAdmitted[a]++;
            else
              refused[a]++;
          }
        }
      }
    }
    for (size_t a = 0; a < n; a++) {
      refusedInCase[a] += refused[a];
      SCOPED_TRACE(testing::Message() << "phase " << p << ", address " << a);
      if (ph.keeps[a] == Keeps::All) {
        EXPECT_EQ(refused[a], 0u);
      }
      if (ph.keeps[a] == Keeps::Cut) {
        EXPECT_GT(refused[a], 0u);
        EXPECT_LE(lastAdmitted[a] * 4, lastSent[a] * 3)
            << "admitted " << lastAdmitted[a] << " of " << lastSent[a];
      }
    }
  }
  if (c.limitAtEnd) {
    EXPECT_EQ(share.Limit(), *c.limitAtEnd);
  }
  // The drop report names the address that lost most, with its count.
  auto most = std::max_element(refusedInCase.begin(), refusedInCase.end());
  auto [busiest, refused] = share.TakeBusiest();
  EXPECT_EQ(refused, *most);
  if (*most != 0) {
    EXPECT_EQ(busiest, ip(static_cast<uint8_t>(most - refusedInCase.begin() + 1)));
  }
  EXPECT_EQ(share.TakeBusiest().second, 0u);
}

const std::vector<uint32_t> forty(40, 95);
const std::vector<uint32_t> flooding{630, 2, 2, 2, 2, 2};
const std::vector<uint32_t> busy{630, 200, 200, 200, 200, 200};
const std::vector<uint32_t> calm{2, 2, 2, 2, 2, 2};

INSTANTIATE_TEST_SUITE_P(
    FairShare, FairShareTable,
    testing::Values(
        // Full batches are no danger while the queue holds little.
        Case{"EqualSendersQueueNotFilling",
             {{50, forty, true, 0.02, 0, std::vector<Keeps>(40, Keeps::All)}},
             0},
        // A loop short of CPU falls behind, but the queue keeps plenty of room.
        Case{"EqualSendersQueueFarFromFull",
             {{10, forty, true, 0.1, 0.003, std::vector<Keeps>(40, Keeps::All)},
              {20, forty, true, 0.01, 0, std::vector<Keeps>(40, Keeps::All)}},
             0},
        // The queue fills and overflows: the flood is cut down to the floor,
        // the light gateways keep everything.
        Case{"FlooderCutLightKept",
             {{2, flooding, false, 0, 0, flood(Keeps::All, 5)},
              {20, flooding, true, 0.3, 0.01, flood(Keeps::Cut, 5)}},
             floorShare},
        // Once the flood ends and the queue stays low, the limit grows back
        // and goes: the former flooder may send a burst again.
        Case{"GrowsBackAfterTheFlood",
             {{6, flooding, true, 0.4, 0.02, flood(Keeps::Cut, 5)},
              {10, flooding, true, 0.02, 0, flood(Keeps::Any, 5)},
              {40, calm, false, 0, 0, flood(Keeps::All, 5)},
              {2, flooding, true, 0.02, 0, flood(Keeps::All, 5)}},
             0},
        // Cutting the flood alone is enough: gateways sending a fair share
        // each, well above the light ones, keep all of it.
        Case{"SendersBelowTheLevelKeptWhole",
             {{2, busy, false, 0, 0, flood(Keeps::All, 5)},
              {1, busy, true, 0.45, 0.01, flood(Keeps::Any, 5)},
              {5, busy, true, 0.3, 0, flood(Keeps::Cut, 5)}},
             std::nullopt},
        // Equal senders the loop really cannot keep up with lose alike.
        Case{"EqualSendersOverloadCutAlike",
             {{8, std::vector<uint32_t>(10, 100), true, 0.1, 0.01,
               std::vector<Keeps>(10, Keeps::Cut)}},
             std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// One window of a flood beside a light gateway, ten full batches, the queue
// at `fill` (moving by `step` a batch) and the kernel's drop count growing
// from batch `dropsFrom` on. Returns the datagrams admitted: flood, light.
std::pair<int, int> floodWindow(FairShare& share, FairShare::Clock::time_point& t, double fill,
                                double step, int dropsFrom = batchesPerWindow) {
  int flood = 0, light = 0;
  for (int i = 0; i < batchesPerWindow; i++, fill += step) {
    uint32_t drops = i < dropsFrom ? 0 : static_cast<uint32_t>(i - dropsFrom + 1);
    share.StartBatch(t + i * 100us, 64, 64,
                     {static_cast<uint32_t>(fill * (1 << 20)), 1 << 20, drops});
    light += share.Admit(ip(2));
    for (int k = 0; k < 63; k++) flood += share.Admit(ip(1));
  }
  t += window;
  return {flood, light};
}

// A flood is cut within the window in which the queue reaches its high mark,
// not at its end; so is one that makes the kernel drop, even with the queue
// low again.
TEST(FairShare, CutsWithinTheWindow) {
  for (bool byDrops : {false, true}) {
    SCOPED_TRACE(byDrops ? "kernel drops" : "queue filling");
    FairShare share({.window = window, .floor = floorShare});
    auto t = FairShare::Clock::time_point{} + 1h;
    // Full batches, a queue with room.
    EXPECT_EQ(floodWindow(share, t, 0.3, 0), std::make_pair(630, 10));
    auto [flood, light] =
        byDrops ? floodWindow(share, t, 0.01, 0, 2) : floodWindow(share, t, 0.3, 0.05);
    EXPECT_LT(flood, 630);
    EXPECT_EQ(light, 10);
  }
}

// A cut that has the queue falling is not deepened, though the queue is
// still above its high mark; one that does not stop its rise is.
TEST(FairShare, CutsDeeperOnlyWhileTheQueueRises) {
  FairShare share({.window = window, .floor = floorShare});
  auto t = FairShare::Clock::time_point{} + 1h;
  floodWindow(share, t, 0.3, 0);
  floodWindow(share, t, 0.6, 0.01);  // cut at 0.6
  uint32_t first = share.Limit();
  ASSERT_NE(first, 0u);
  floodWindow(share, t, 0.59, -0.001);
  floodWindow(share, t, 0.58, -0.001);
  EXPECT_EQ(share.Limit(), first);
  floodWindow(share, t, 0.65, 0.01);
  EXPECT_LT(share.Limit(), first);
}

// Alone, a sender is not cut while its queue keeps room, even falling
// behind: there is nobody to protect. Near overflow its excess goes, so that
// the first datagrams of any other gateway still find room.
TEST(FairShare, ASingleSenderIsCutOnlyNearOverflow) {
  for (double top : {0.45, 0.9}) {
    SCOPED_TRACE(testing::Message() << "queue filling up to " << top);
    FairShare share({.window = window, .floor = floorShare, .alone = 5});
    auto t = FairShare::Clock::time_point{} + 1h;
    uint64_t refused = 0;
    double fill = 0.15;
    for (int w = 0; w < 20; w++, t += window)
      for (int batch = 0; batch < 10; batch++, fill = std::min(top, fill + 0.005)) {
        share.StartBatch(t + std::chrono::microseconds(batch), 64, 64,
                         {static_cast<uint32_t>(fill * (1 << 20)), 1 << 20, 0});
        for (int i = 0; i < 64; i++) refused += !share.Admit(ip(1));
      }
    if (top < 0.5) {
      EXPECT_EQ(refused, 0u);
    } else {
      EXPECT_GT(refused, 0u);
    }
  }
}

// Under a cut, keep-alives beyond their address's share still pass, up to
// the window's room for them; they take from the share like any datagram.
// Past that, keep-alives their gateways need pass up to their own room,
// and whether one is needed is not asked once that room is used up. Both
// rooms come back with the next window.
TEST(FairShare, KeepalivesPassACutUpToTheWindowsRoom) {
  FairShare share({.window = window, .floor = floorShare, .keepalives = 5, .neededKeepalives = 3});
  auto t = FairShare::Clock::time_point{} + 1h;
  floodWindow(share, t, 0.3, 0);
  floodWindow(share, t, 0.6, 0.01);
  ASSERT_NE(share.Limit(), 0u);
  for (int w = 0; w < 2; w++, t += window) {
    SCOPED_TRACE(testing::Message() << "window " << w);
    share.StartBatch(t, 64, 64, {static_cast<uint32_t>(0.65 * (1 << 20)), 1 << 20, 0});
    ASSERT_NE(share.Limit(), 0u);
    int shareLeft = 0;
    while (shareLeft < 10'000 && share.Admit(ip(1))) shareLeft++;
    ASSERT_LT(shareLeft, 10'000);
    int keepalives = 0;
    for (int i = 0; i < 7; i++) keepalives += share.Admit(ip(1), true);
    EXPECT_EQ(keepalives, 5);
    EXPECT_FALSE(share.Admit(ip(1)));
    EXPECT_FALSE(share.AdmitNeededKeepalive([] { return false; })) << "not needed";
    int asked = 0, needed = 0;
    for (int i = 0; i < 5; i++) needed += share.AdmitNeededKeepalive([&] { return ++asked, true; });
    EXPECT_EQ(needed, 3);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(share.Admit(ip(2), true)) << "within its own share";
  }
}

TEST(FairShare, IPv4AndItsMappedFormAreOneAddress) {
  UDPAddr a, b;
  auto& s = reinterpret_cast<sockaddr_in&>(a.storage);
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(0x7F000002);
  s.sin_port = htons(1);
  a.length = sizeof s;
  auto& s6 = reinterpret_cast<sockaddr_in6&>(b.storage);
  s6.sin6_family = AF_INET6;
  s6.sin6_addr.s6_addr[10] = s6.sin6_addr.s6_addr[11] = 0xff;
  s6.sin6_addr.s6_addr[12] = 127;
  s6.sin6_addr.s6_addr[15] = 2;
  s6.sin6_port = htons(2);  // another port of the same host
  b.length = sizeof s6;
  EXPECT_EQ(IPKey::Of(a), IPKey::Of(b));
}

}  // namespace
}  // namespace ferrowick::gateway
