#pragma once

// Which gateway identifiers the bridge accepts. A known identifier is always
// admitted; a new one costs its source address a token from a bucket that
// holds `burst` tokens and refills `perMinute` a minute, so one address
// cannot make the bridge hold sessions for an unbounded spray of invented
// identifiers, while a thousand real gateways behind one NAT address still
// all get in at once. An identifier not seen for `idle` is forgotten and
// counts as new when it comes back.
//
// Thread-safe: the known identifiers sit in shards with a lock each, so the
// socket loops that check every datagram rarely meet; the buckets have one
// lock, taken only for identifiers not yet known.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/clock.h"
#include "common/counter.h"
#include "gateway/fair_share.h"
#include "lorawan/eui64.h"

namespace ferrowick::gateway {

class Admission {
 public:
  struct Options {
    double burst = 1000;
    double perMinute = 100;
    Duration idle = std::chrono::minutes(10);
    // At most one refusal warning per address in this time.
    Duration warnEvery = std::chrono::minutes(1);
  };

  enum class Verdict { Known, Admitted, Refused };

  // `clock` must outlive the admission; `known` is kept equal to the number
  // of identifiers held.
  Admission(Clock& clock, Gauge& known, Options options);
  Admission(Clock& clock, Gauge& known) : Admission(clock, known, Options{}) {}

  // Admits `mac` seen from `from` now. For a refusal, `warn` is set when the
  // address has not been warned about within warnEvery; it then holds the
  // refusals since the last warning.
  Verdict Check(const lorawan::EUI64& mac, const IPKey& from, std::optional<uint64_t>* warn = nullptr);

  // Forgets identifiers idle for longer than `idle`, and buckets that are
  // full again (a new bucket would be the same). Returns how many
  // identifiers were forgotten.
  size_t Sweep();

  size_t Known() const;

 private:
  struct Bucket {
    double tokens = 0;
    MonoTime refilled{};
    MonoTime warned{};
    bool everWarned = false;
    uint64_t refusedSinceWarning = 0;
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<lorawan::EUI64, MonoTime> lastSeen;  // guarded by mu
  };
  static constexpr size_t shardCount = 16;

  Shard& shardOf(const lorawan::EUI64& mac);
  void refill(Bucket& b, MonoTime now) const;

  Clock& clock_;
  Gauge& known_;
  const Options options_;
  std::array<Shard, shardCount> shards_;
  std::mutex bucketMu_;
  std::unordered_map<IPKey, Bucket, IPKeyHash> buckets_;  // guarded by bucketMu_
};

}  // namespace ferrowick::gateway
