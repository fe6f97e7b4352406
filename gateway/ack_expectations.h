#pragma once

// The TX_ACKs the bridge has asked for: one per downlink sent, per gateway.
// A TX_ACK beyond them was sent unasked (or answers a downlink of another
// bridge), and its line goes through the peer log instead of being written
// for each.
//
// Bounded: at most `maxGateways` gateways and `maxPending` downlinks per
// gateway are remembered (a gateway that never answers costs no more); a
// gateway beyond the first bound makes another one's count go. Thread-safe.

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "lorawan/eui64.h"

namespace ferrowick::gateway {

class AckExpectations {
 public:
  explicit AckExpectations(size_t maxGateways = 1 << 16, uint32_t maxPending = 256)
      : maxGateways_(maxGateways), maxPending_(maxPending) {}

  // A downlink went out to `mac`.
  void Expect(const lorawan::EUI64& mac);
  // A TX_ACK came from `mac`: true, and one fewer expected, when one was.
  bool Take(const lorawan::EUI64& mac);

 private:
  const size_t maxGateways_;
  const uint32_t maxPending_;
  std::mutex mu_;
  std::unordered_map<lorawan::EUI64, uint32_t> pending_;  // guarded by mu_; no zero counts
};

}  // namespace ferrowick::gateway
