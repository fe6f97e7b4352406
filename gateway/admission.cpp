/*
 * Decides for each datagram whether its gateway identifier may pass. Check looks in the
 * identifier's shard first, and only an identifier not found there is charged to its source
 * address's bucket and then recorded. Sweep undoes both kinds of state once they no longer matter.
 * No two locks are ever held together, so there is no lock order to keep.
 */
#include "gateway/admission.h"

#include <algorithm>

namespace ferrowick::gateway {

Admission::Admission(Clock& clock, Gauge& known, Options options)
    : clock_(clock), known_(known), options_(options) {}

Admission::Shard& Admission::shardOf(const lorawan::EUI64& mac) {
  // The multiplication mixes the low bits of the hash into the top four, which pick one of the 16
  // shards.
  uint64_t h = std::hash<lorawan::EUI64>{}(mac) * 0x9E3779B97F4A7C15ull;
  return shards_[(h >> 60) % shardCount];
}

void Admission::refill(Bucket& b, MonoTime now) const {
  // Fractions count: 30 s at 100 a minute give 50 tokens, capped at the burst.
  double minutes = std::chrono::duration<double, std::ratio<60>>(now - b.refilled).count();
  if (minutes > 0) b.tokens = std::min(options_.burst, b.tokens + minutes * options_.perMinute);
  b.refilled = now;
}

Admission::Verdict Admission::Check(const lorawan::EUI64& mac, const IPKey& from, std::optional<uint64_t>* warn) {
  MonoTime now = clock_.Monotonic();
  Shard& shard = shardOf(mac);
  {
    std::lock_guard lock(shard.mu);
    if (auto it = shard.lastSeen.find(mac); it != shard.lastSeen.end()) {
      it->second = now;
      return Verdict::Known;
    }
  }
  {
    std::lock_guard lock(bucketMu_);
    auto [it, fresh] = buckets_.try_emplace(from);
    Bucket& b = it->second;
    if (fresh) {
      b.tokens = options_.burst;
      b.refilled = now;
    } else {
      refill(b, now);
    }
    if (b.tokens < 1) {
      b.refusedSinceWarning++;
      // Without `warn` the refusals keep adding up for the next caller that passes it.
      if (warn && (!b.everWarned || now - b.warned >= options_.warnEvery)) {
        *warn = b.refusedSinceWarning;
        b.refusedSinceWarning = 0;
        b.warned = now;
        b.everWarned = true;
      }
      return Verdict::Refused;
    }
    b.tokens -= 1;
  }
  std::lock_guard lock(shard.mu);
  // Another loop may have admitted it meanwhile; the token is spent anyway.
  if (shard.lastSeen.emplace(mac, now).second) known_.Add(1);
  return Verdict::Admitted;
}

size_t Admission::Sweep() {
  MonoTime now = clock_.Monotonic();
  size_t forgotten = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    forgotten += std::erase_if(s.lastSeen, [&](const auto& e) { return now - e.second > options_.idle; });
  }
  known_.Sub(static_cast<int64_t>(forgotten));
  std::lock_guard lock(bucketMu_);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Bucket& b = it->second;
    // Credits the time since the last Check first, or an idle bucket would never look full.
    refill(b, now);
    // A bucket warned about recently stays, since a fresh one would warn again too early.
    bool quiet = !b.everWarned || now - b.warned >= options_.warnEvery;
    it = b.tokens >= options_.burst && quiet ? buckets_.erase(it) : std::next(it);
  }
  return forgotten;
}

size_t Admission::Known() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.lastSeen.size();
  }
  return n;
}

}  // namespace ferrowick::gateway
