#pragma once

// The one warning about dropped datagrams: at most once a second, with the
// count per reason since the last one and the address that lost most to its
// fair share. Socket loops offer their busiest address every few
// milliseconds; the counts come from the backend's counters.
//
// Thread-safe; Offer never waits for another loop (a loop that finds the
// lock taken simply skips its turn).

#include <chrono>
#include <mutex>

#include "gateway/counters.h"
#include "gateway/fair_share.h"

namespace ferrowick::gateway {

class DropReport {
 public:
  explicit DropReport(const Counters& counters) : counters_(counters) {}

  void Offer(std::chrono::steady_clock::time_point now, const IPKey& busiest, uint64_t refused);

 private:
  const Counters& counters_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
  uint64_t reported_[static_cast<size_t>(DropReason::Count)] = {};  // guarded by mu_
  IPKey busiest_{};                                // guarded by mu_
  uint64_t busiestRefused_ = 0;                    // guarded by mu_
};

}  // namespace ferrowick::gateway
