/*
 * Spreads frames over shards by a hash of the gateway identifier and splits enqueueing in two:
 * Reserve claims room for a datagram, Flush later fills it without a check for space.
 */
#include "gateway/record_queues.h"

namespace ferrowick::gateway {

RecordQueues::RecordQueues(size_t shards, size_t frameCapacity, size_t statsCapacity) : stats_(statsCapacity) {
  // At least one shard, as ShardOf divides by their number.
  for (size_t i = 0; i < std::max<size_t>(1, shards); i++)
    frames_.push_back(std::make_unique<BatchQueue<gw::RXPacketBytes>>(frameCapacity));
}

size_t RecordQueues::ShardOf(const lorawan::EUI64& mac) const {
  // The multiplication spreads the identifier's bits upwards, hence the upper half picks the
  // shard.
  uint64_t h = std::hash<lorawan::EUI64>{}(mac) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) % frames_.size();
}

bool RecordQueues::Reserve(const lorawan::EUI64& mac, size_t frames, size_t stats) {
  BatchQueue<gw::RXPacketBytes>* shard = frames ? frames_[ShardOf(mac)].get() : nullptr;
  if (shard && !shard->TryReserve(frames)) return false;
  if (stats && !stats_.TryReserve(stats)) {
    // All or nothing: room claimed for frames but never filled would shrink the shard for good.
    if (shard) shard->Unreserve(frames);
    return false;
  }
  return true;
}

bool RecordQueues::FramesFull(const lorawan::EUI64& mac) const {
  const auto& shard = *frames_[ShardOf(mac)];
  return shard.Used() >= shard.Capacity();
}

void RecordQueues::Flush(Pending& p) {
  for (size_t i = 0; i < p.frames.size(); i++) frames_[i]->PutReserved(p.frames[i]);
  stats_.PutReserved(p.stats);
}

void RecordQueues::Close() {
  for (auto& f : frames_) f->Close();
  stats_.Close();
}

}  // namespace ferrowick::gateway
