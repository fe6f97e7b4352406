#pragma once

// ThreadStripe: which of a fixed number of cache-line slots the calling
// thread uses, for values that many threads change at once (a counter, a
// budget). A shared line that every thread writes moves from core to core on
// each write; a slot of its own stays put.

#include <atomic>
#include <cstddef>

namespace ferrowick {

// Enough for the threads that are busy at once on the hosts we run on; more
// threads share slots, which costs only speed.
inline constexpr size_t kThreadStripes = 16;

// One slot's value, on a cache line of its own.
template <class T>
struct alignas(64) StripeSlot {
  std::atomic<T> v{0};
};

// The calling thread's slot, in [0, kThreadStripes). Slots are handed out in
// turn as threads first ask, so that a handful of busy threads each get one.
inline size_t ThreadStripe() noexcept {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kThreadStripes;
  return mine;
}

}  // namespace ferrowick
