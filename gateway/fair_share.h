#pragma once

// Shares one socket loop's capacity between source addresses, so that one
// address sending as fast as it can does not starve the others.
//
// Time is cut into windows. While the loop keeps up (its receive batches
// are not full) every datagram is admitted. When it falls behind, each
// address may have at most `limit` datagrams admitted per window; the limit
// falls to a quarter each congested window (down to a floor) and grows again,
// by an eighth a window, while the loop keeps up. A sender below the limit is never cut, so light gateways
// keep all of their traffic while the heaviest senders lose theirs first.
// A refused datagram costs one hash lookup: it is dropped before it is
// parsed. While one address alone has been sending (for `alone` windows),
// nobody is limited: there is nobody to protect, and cutting it would only
// lose what the loop could still have handled.
//
// Not thread-safe: one per socket loop.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "gateway/udp_addr.h"

namespace ferrowick::gateway {

// An IP address alone (IPv4 in IPv6-mapped form), the unit of sharing.
struct IPKey {
  std::array<uint8_t, 16> bytes{};

  static IPKey Of(const UDPAddr& addr);
  bool operator==(const IPKey&) const = default;
};

struct IPKeyHash {
  size_t operator()(const IPKey& k) const noexcept;
};

class FairShare {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    Clock::duration window = std::chrono::milliseconds(20);
    // Datagrams per window that an address always keeps under congestion.
    uint32_t floor = 8;
    // A batch of this share of the batch size or more counts as full.
    double fullBatch = 0.9;
    // Windows with a single sender after which limits no longer apply.
    uint32_t alone = 50;
  };

  FairShare() : FairShare(Options{}) {}
  explicit FairShare(Options options) : options_(options) {}

  // Once per receive batch, before its Admit calls: `received` of at most
  // `batchSize` datagrams came in at `now`.
  void StartBatch(Clock::time_point now, size_t received, size_t batchSize);

  // True when the datagram from `from` is within its address's share.
  bool Admit(const UDPAddr& from) { return Admit(IPKey::Of(from)); }
  bool Admit(const IPKey& ip);

  // The per-window limit now in force; 0 while nothing is limited.
  uint32_t Limit() const { return limit_; }

  // The address with the most refusals since the last call, and their
  // number (0 when nothing was refused); resets both.
  std::pair<IPKey, uint64_t> TakeBusiest();

 private:
  struct Entry {
    uint64_t window = 0;   // window of `count`
    uint32_t count = 0;    // admitted in that window
    uint64_t refused = 0;  // since the last TakeBusiest
  };

  void endWindow();

  const Options options_;
  std::unordered_map<IPKey, Entry, IPKeyHash> entries_;
  Clock::time_point windowStart_{};
  uint64_t window_ = 1;
  uint64_t batches_ = 0;
  uint64_t fullBatches_ = 0;
  uint32_t topCount_ = 0;  // most admitted for one address this window
  uint32_t senders_ = 0;   // addresses seen this window
  uint64_t lastShared_ = 0;  // last window with two senders or more; 0: none yet
  uint32_t limit_ = 0;     // 0: unlimited
  IPKey busiest_{};
  uint64_t busiestRefused_ = 0;
};

}  // namespace ferrowick::gateway
