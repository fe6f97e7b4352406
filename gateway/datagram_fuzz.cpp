// Feeds arbitrary datagrams to every reader and writes back what decodes,
// then to the protocol handler as one source would send them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/log.h"
#include "gateway/datagram.h"
#include "gateway/handler.h"
#include "tests/support/fake_clock.h"

using namespace ferrowick;
using namespace ferrowick::gateway;

namespace {

template <class P>
void roundTrip(std::span<const uint8_t> d) {
  P p;
  if (p.UnmarshalBinary(d)) return;
  (void)p.MarshalBinary();
}

// One handler for the whole run; its queues are emptied after each input so
// that room never runs out.
struct World {
  World() { log::SetThreshold(0); }
  FakeClock clock;
  Counters counters;
  Registry registry{clock, nullptr, nullptr};
  Admission admission{clock, counters.knownGateways};
  RecordQueues queues{2, 1024, 1024};
  PeerLog peers{clock, counters};
  Handler handler{clock, registry, admission, queues, counters, peers};
  Handler::Output out;
  UDPAddr from = *ResolveUDPAddr("192.0.2.1:1700", false);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  roundTrip<PushDataPacket>(d);
  roundTrip<PushACKPacket>(d);
  roundTrip<PullDataPacket>(d);
  roundTrip<PullRespPacket>(d);
  roundTrip<PullACKPacket>(d);
  roundTrip<TXACKPacket>(d);

  static World w;
  (void)w.handler.Handle(w.from, d, w.out);
  w.out.replies.clear();
  w.queues.Flush(w.out.records);
  std::vector<gw::RXPacketBytes> frames;
  for (size_t i = 0; i < w.queues.Shards(); i++)
    while (w.queues.Frames(i).Used() != 0 && w.queues.Frames(i).TakeBatch(frames, 1024)) frames.clear();
  std::vector<gw::GatewayStatsPacket> stats;
  while (w.queues.Stats().Used() != 0 && w.queues.Stats().TakeBatch(stats, 1024)) stats.clear();
  return 0;
}
