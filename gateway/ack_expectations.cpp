#include "gateway/ack_expectations.h"

namespace ferrowick::gateway {

void AckExpectations::Expect(const lorawan::EUI64& mac) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(mac);
  if (it != pending_.end()) {
    if (it->second < maxPending_) it->second++;
    return;
  }
  if (pending_.size() >= maxGateways_) pending_.erase(pending_.begin());
  pending_.emplace(mac, 1);
}

bool AckExpectations::Take(const lorawan::EUI64& mac) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(mac);
  if (it == pending_.end()) return false;
  if (--it->second == 0) pending_.erase(it);
  return true;
}

}  // namespace ferrowick::gateway
