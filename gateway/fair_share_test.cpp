#include "gateway/fair_share.h"

#include <gtest/gtest.h>

namespace ferrowick::gateway {
namespace {

IPKey ip(uint8_t last) {
  IPKey k;
  k.bytes[15] = last;
  return k;
}

// One address floods while another sends a datagram per window: once the
// loop falls behind, the flood is cut to a shrinking share and the light
// sender loses nothing; once the loop keeps up again, the limit goes.
TEST(FairShare, CutsTheFloodNotTheLightSender) {
  using namespace std::chrono_literals;
  FairShare share({.window = 10ms, .floor = 4, .fullBatch = 0.9});
  auto t = FairShare::Clock::time_point{} + 1h;
  const IPKey flood = ip(1), light = ip(2);
  uint64_t lightRefused = 0, floodAdmitted = 0;
  std::vector<uint64_t> floodPerWindow;
  for (int w = 0; w < 12; w++, t += 10ms) {
    uint64_t admitted = 0;
    for (int batch = 0; batch < 10; batch++) {
      share.StartBatch(t + std::chrono::microseconds(batch), 64, 64);  // always full: behind
      for (int i = 0; i < 63; i++) admitted += share.Admit(flood);
      if (batch == 0) lightRefused += !share.Admit(light);
    }
    floodPerWindow.push_back(admitted);
    floodAdmitted += admitted;
  }
  EXPECT_EQ(lightRefused, 0u);
  EXPECT_EQ(floodPerWindow.front(), 630u);  // nothing is limited before congestion is seen
  EXPECT_EQ(floodPerWindow.back(), 4u);     // down to the floor
  auto [busiest, refused] = share.TakeBusiest();
  EXPECT_EQ(busiest, flood);
  EXPECT_EQ(refused, 12u * 630 - floodAdmitted);
  EXPECT_EQ(share.TakeBusiest().second, 0u);

  // The loop keeps up (batches come in half empty): the limit grows and goes.
  for (int w = 0; w < 40 && share.Limit() != 0; w++, t += 10ms) {
    share.StartBatch(t, 10, 64);
    for (int i = 0; i < 10; i++) share.Admit(flood);
  }
  EXPECT_EQ(share.Limit(), 0u);
}

// Alone, a sender is never cut: there is nobody to protect.
TEST(FairShare, ASingleSenderIsNotLimited) {
  using namespace std::chrono_literals;
  FairShare share({.window = 10ms, .floor = 4, .fullBatch = 0.9, .alone = 5});
  auto t = FairShare::Clock::time_point{} + 1h;
  uint64_t refused = 0;
  for (int w = 0; w < 20; w++, t += 10ms)
    for (int batch = 0; batch < 10; batch++) {
      share.StartBatch(t + std::chrono::microseconds(batch), 64, 64);
      for (int i = 0; i < 64; i++) refused += !share.Admit(ip(1));
    }
  EXPECT_EQ(refused, 0u);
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
