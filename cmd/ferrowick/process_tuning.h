#pragma once

// What the service does to its own process for the traffic's sake, apart
// from either backend: the threads that carry the router connection's
// transport run above the rest, and memory that closed sessions freed goes
// back to the system.
//
// A round runs at once and then every `every` on the clock's timer; each
// round raises the transport threads started since the last one, and every
// `trimEvery` it returns freed memory. Without the privilege to raise
// threads this is said once at warning level and not tried again.
// Thread-safe; the clock must outlive the object.

#include <string_view>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "common/clock.h"

namespace ferrowick {

class ProcessTuning {
 public:
  // The names of the threads that end up doing the transport's work (a
  // name's first characters), and how far above the rest of the process
  // they run.
  static constexpr std::string_view kTransportThreads[] = {"default-exec", "nexting_thread",
                                                           "ttn-status-"};
  static constexpr int kTransportNiceSteps = 10;

  explicit ProcessTuning(Clock& clock, Duration every = std::chrono::seconds(5),
                         Duration trimEvery = std::chrono::minutes(1));
  // Stops the rounds; waits for one under way.
  ~ProcessTuning();
  ProcessTuning(const ProcessTuning&) = delete;
  ProcessTuning& operator=(const ProcessTuning&) = delete;

 private:
  void round() ABSL_LOCKS_EXCLUDED(mu_);
  void raiseTransport() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Clock& clock_;
  const Duration every_;
  const Duration trimEvery_;
  Mutex mu_;  // held by a round
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool raiseRefused_ ABSL_GUARDED_BY(mu_) = false;
  Clock::TimerId timer_ ABSL_GUARDED_BY(mu_) = 0;
  MonoTime lastTrim_ ABSL_GUARDED_BY(mu_);
};

}  // namespace ferrowick
