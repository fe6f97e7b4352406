// Feeds arbitrary datagrams to every reader and writes back what decodes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gateway/datagram.h"

using namespace ferrowick::gateway;

template <class P>
void roundTrip(std::span<const uint8_t> d) {
  P p;
  if (p.UnmarshalBinary(d)) return;
  (void)p.MarshalBinary();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  roundTrip<PushDataPacket>(d);
  roundTrip<PushACKPacket>(d);
  roundTrip<PullDataPacket>(d);
  roundTrip<PullRespPacket>(d);
  roundTrip<PullACKPacket>(d);
  roundTrip<TXACKPacket>(d);
  return 0;
}
