#pragma once

// QueueBudget: the memory that all send streams together may hold in
// queued messages.
//
// Every uplink takes from it on a pump and gives back on a gRPC completion
// thread, a score of threads in all: one shared count moved its cache line
// between cores twice per uplink. Each thread therefore works from a credit
// of its own (see ThreadStripe), taken from the shared count a chunk at a
// time and handed back once it grows beyond two chunks. What sits in the
// credits counts as in use, so the bytes queued never pass the limit; up to
// 2 x kThreadStripes chunks (a 32nd of the limit at most) may be held so and
// be missing for others.

#include <array>
#include <atomic>
#include <cstdint>

#include "common/stripe.h"

namespace ferrowick::thethingsnetwork {

class QueueBudget {
 public:
  explicit QueueBudget(int64_t limitBytes);

  // Reserves n bytes; false (nothing reserved) when that would pass the limit.
  bool Take(int64_t n);
  // Gives back n bytes that Take reserved.
  void Give(int64_t n);

  const int64_t limit;

 private:
  // Reserves m bytes of the shared count.
  bool reserve(int64_t m);

  // A credit's unit: small enough beside the limit that what credits hold
  // does not matter, large enough that the shared count is touched once in
  // hundreds of messages. A small budget gets none and is counted exactly.
  const int64_t chunk_;
  alignas(64) std::atomic<int64_t> reserved_{0};  // in use, credits included
  std::array<StripeSlot<int64_t>, kThreadStripes> credits_{};
};

}  // namespace ferrowick::thethingsnetwork
