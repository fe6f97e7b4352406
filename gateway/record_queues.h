#pragma once

// The bounded queues between the gateway side and its consumers: frames in
// shards by gateway identifier (one consumer per shard keeps each gateway's
// order), statistics in a queue of their own so that a stall of either kind
// never holds up the other.
//
// Producers reserve room per datagram (Reserve), collect the records of a
// whole receive batch in a Pending and hand them over with one Flush: one
// lock per shard and batch. Thread-safe; Pending is not.

#include <memory>
#include <vector>

#include "api/gw/packet.h"
#include "common/batch_queue.h"
#include "lorawan/eui64.h"

namespace ferrowick::gateway {

class RecordQueues {
 public:
  struct Pending {
    std::vector<std::vector<gw::RXPacketBytes>> frames;  // per shard
    std::vector<gw::GatewayStatsPacket> stats;
  };

  // `shards` frame queues of `frameCapacity` records each, one statistics
  // queue of `statsCapacity`.
  RecordQueues(size_t shards, size_t frameCapacity, size_t statsCapacity);

  size_t Shards() const { return frames_.size(); }
  size_t ShardOf(const lorawan::EUI64& mac) const;
  BatchQueue<gw::RXPacketBytes>& Frames(size_t shard) { return *frames_[shard]; }
  BatchQueue<gw::GatewayStatsPacket>& Stats() { return stats_; }

  // Reserves room for `frames` frames of `mac` and `stats` statistics
  // records (0 or 1); false, with nothing reserved, when either queue is
  // full.
  bool Reserve(const lorawan::EUI64& mac, size_t frames, size_t stats);

  // Whether `mac`'s frame queue has no room for one more frame right now
  // (a momentary figure: a consumer may make room at once).
  bool FramesFull(const lorawan::EUI64& mac) const;

  // Hands over everything in `p` (whose room was reserved) and empties it.
  void Flush(Pending& p);

  // Closes every queue; consumers end.
  void Close();

 private:
  std::vector<std::unique_ptr<BatchQueue<gw::RXPacketBytes>>> frames_;
  BatchQueue<gw::GatewayStatsPacket> stats_;
};

}  // namespace ferrowick::gateway
