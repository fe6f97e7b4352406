#pragma once

// Events counted as they happen and reported at most once per interval, so
// that a flood of drops makes one log line with a count, never one each.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "common/clock.h"

namespace ferrowick::thethingsnetwork {

class ThrottledReport {
 public:
  struct Due {
    uint64_t count;
    std::string gateway;  // the last one named by Add
    std::string detail;   // the last one given to Add
  };

  // Counts n events; `gateway` and `detail`, when given, are remembered as
  // the last ones. Thread-safe.
  void Add(uint64_t n, std::string_view gateway = {}, std::string_view detail = {}) ABSL_LOCKS_EXCLUDED(mu_) {
    if (!gateway.empty() || !detail.empty()) {
      MutexLock lock(&mu_);
      if (!gateway.empty()) lastGateway_ = gateway;
      if (!detail.empty()) lastDetail_ = detail;
    }
    pending_.fetch_add(n, std::memory_order_relaxed);
  }

  // The events counted since the last report, if there are any and the last
  // report is at least `interval` old; they then count as reported.
  // Thread-safe.
  std::optional<Due> Take(MonoTime now, Duration interval) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    if (pending_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    if (last_ && now - *last_ < interval) return std::nullopt;
    last_ = now;
    return Due{pending_.exchange(0, std::memory_order_relaxed), lastGateway_, lastDetail_};
  }

 private:
  std::atomic<uint64_t> pending_{0};
  Mutex mu_;
  std::string lastGateway_ ABSL_GUARDED_BY(mu_);
  std::string lastDetail_ ABSL_GUARDED_BY(mu_);
  std::optional<MonoTime> last_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ferrowick::thethingsnetwork
