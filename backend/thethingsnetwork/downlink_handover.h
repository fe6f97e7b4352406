#pragma once

// What becomes of a router downlink: converted into a transmission and
// handed to the gateway side, or refused, counted by reason in
// Counters::downlinksRefused and logged at error level with the gateway.
// Called on the downlink dispatcher's thread; blocks while the gateway side
// does not take (see HandOff). A transmission the hand-over refuses (the
// gateway side closed it) is counted in Counters::downlinksDiscarded.

#include "api/gw/packet.h"
#include "backend/thethingsnetwork/counters.h"
#include "common/hand_off.h"
#include "lorawan/eui64.h"
#include "proto/router.pb.h"

namespace ferrowick::thethingsnetwork {

class DownlinkHandover {
 public:
  // Both must outlive the object.
  DownlinkHandover(Counters& counters, HandOff<gw::TXPacketBytes>& out) : counters_(counters), out_(out) {}

  void operator()(const lorawan::EUI64& mac, const router::DownlinkMessage& msg) const;

 private:
  Counters& counters_;
  HandOff<gw::TXPacketBytes>& out_;
};

}  // namespace ferrowick::thethingsnetwork
