#pragma once

// What the operator sees of each gateway the handler admitted: where and
// when it was last heard, what it sent and was sent, its last status and
// its time on air, summed per direction over the last minute, the last hour
// and in total, and its uplinks per minute over the last hour.
//
// Bounded: an entry is made only by PushData and PullData, which the
// handler calls for admitted gateways alone, and Sweep forgets an entry
// heard from by neither for longer than the admission's idle time, as the
// admission forgets the identifier itself. The texts of a status are kept
// up to statusTextKept bytes each. An entry costs about 1.7 KB, and a
// status its texts: some 85 MB for 50,000 gateways, where their TTN
// sessions take about 55 KB each.
//
// Thread-safe: entries sit in shards with a lock each; an update takes one
// shard's lock for a few additions. The clock must outlive the table.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "api/gw/gateway_view.h"
#include "api/gw/packet.h"
#include "common/clock.h"
#include "gateway/counters.h"
#include "gateway/udp_addr.h"
#include "lorawan/eui64.h"

namespace ferrowick::gateway {

inline constexpr size_t statusTextKept = 256;


// Sums over the newest N buckets of `width` on the monotonic clock, the
// current one included; older buckets are cleared as time reaches past
// them. Not thread-safe.
template <class V, size_t N>
class BucketRing {
 public:
  explicit BucketRing(Duration width) : width_(width) {}

  void Add(MonoTime now, V v) {
    int64_t at = index(now);
    advance(at);
    if (at > head_ - static_cast<int64_t>(N)) values_[slot(at)] += v;
  }

  // The sum of the buckets from N - 1 before `now`'s up to it.
  uint64_t Sum(MonoTime now) const {
    uint64_t s = 0;
    for (V v : Series(now)) s += v;
    return s;
  }

  // The N buckets ending at `now`'s, oldest first.
  std::array<V, N> Series(MonoTime now) const {
    std::array<V, N> out{};
    const int64_t end = index(now);
    for (size_t k = 0; k < N; k++) {
      int64_t b = end - static_cast<int64_t>(N - 1 - k);
      if (b <= head_ && b > head_ - static_cast<int64_t>(N)) out[k] = values_[slot(b)];
    }
    return out;
  }

 private:
  int64_t index(MonoTime t) const { return t.time_since_epoch() / width_; }
  static size_t slot(int64_t b) {
    auto n = static_cast<int64_t>(N);
    return static_cast<size_t>(((b % n) + n) % n);
  }
  void advance(int64_t at) {
    if (at <= head_) return;
    int64_t clear = std::min<int64_t>(at - head_, static_cast<int64_t>(N));
    for (int64_t k = 1; k <= clear; k++) values_[slot(head_ + k)] = 0;
    head_ = at;
  }

  Duration width_;
  int64_t head_ = std::numeric_limits<int64_t>::min() / 2;
  std::array<V, N> values_{};
};

class Activity {
 public:
  // `counters` get the airtime totals of every gateway; both must outlive
  // the table.
  Activity(Clock& clock, Counters& counters);

  // A PUSH_DATA accepted from `mac`: `frames` handed on (their time on air
  // counted), `refused` the frames that were not, by reason, `stats` its
  // statistics object if it had one.
  void PushData(const lorawan::EUI64& mac, const UDPAddr& from, uint8_t version,
                std::span<const gw::RXPacketBytes> frames,
                const std::array<uint32_t, static_cast<size_t>(UplinkRefusal::Count)>& refused,
                const gw::GatewayStatsPacket* stats);
  // A PULL_DATA accepted from `mac`.
  void PullData(const lorawan::EUI64& mac, const UDPAddr& from, uint8_t version);

  // The rest count only for a gateway with an entry.
  void TXACK(const lorawan::EUI64& mac, TXACKError e);
  // A downlink written to the gateway, `airtime` its time on air (none when
  // it cannot be known).
  void DownlinkSent(const lorawan::EUI64& mac, std::optional<std::chrono::nanoseconds> airtime);
  void DownlinkRefused(const lorawan::EUI64& mac, DownlinkRefusal r);

  // Forgets the gateways heard from by neither PUSH_DATA nor PULL_DATA for
  // longer than `idle`; returns how many.
  size_t Sweep(Duration idle);

  size_t Size() const;
  std::vector<gw::GatewayUDPView> Views() const;
  std::optional<gw::GatewayUDPView> View(const lorawan::EUI64& mac) const;

 private:
  struct Air {
    BucketRing<uint32_t, 12> minute{std::chrono::seconds(5)};  // microseconds
    BucketRing<uint32_t, 60> hour{std::chrono::minutes(1)};    // microseconds
    uint64_t total = 0;                                         // nanoseconds
    void Add(MonoTime now, std::chrono::nanoseconds d);
    gw::AirtimeSums Sums(MonoTime now) const;
  };
  struct Entry {
    UDPAddr pull;
    UDPAddr push;
    bool hasPull = false;
    bool hasPush = false;
    uint8_t version = 0;
    TimePoint firstSeen{};
    std::optional<TimePoint> lastPull;
    std::optional<TimePoint> lastPush;
    MonoTime heard{};
    uint64_t uplinks = 0;
    std::array<uint64_t, static_cast<size_t>(UplinkRefusal::Count)> refused{};
    uint64_t sent = 0;
    std::array<uint64_t, static_cast<size_t>(DownlinkRefusal::Count)> downRefused{};
    std::array<uint64_t, static_cast<size_t>(TXACKError::Count)> acks{};
    std::optional<gw::GatewayStatsPacket> status;
    std::optional<TimePoint> statusAt;
    Air up;
    Air down;
    BucketRing<uint32_t, 60> perMinute{std::chrono::minutes(1)};
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<lorawan::EUI64, Entry> entries;  // guarded by mu
  };
  static constexpr size_t shardCount = 16;

  Shard& shardOf(const lorawan::EUI64& mac) const;
  // The entry, made if new; under its shard's lock.
  Entry& heard(Shard& s, const lorawan::EUI64& mac, MonoTime now);
  gw::GatewayUDPView view(const lorawan::EUI64& mac, const Entry& e, MonoTime now) const;

  Clock& clock_;
  Counters& counters_;
  mutable std::array<Shard, shardCount> shards_;
};

}  // namespace ferrowick::gateway
