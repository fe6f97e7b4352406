#pragma once

// Counters and gauges that the packet path bumps and the operator's
// endpoints read. A counter is bumped from every thread of the packet path
// at once (the read loops, the pumps, gRPC's completion threads): held in
// one atomic, its cache line went from core to core on every datagram, so
// it is kept in stripes of a line each, a thread bumping the stripe it was
// given and a reader adding them up. Readers see each value exactly once
// the bumps are done, never going back, though not a snapshot of several at
// one instant.
//
// A module keeps its counters in a plain struct of these, owned by the
// object whose events they count and readable through a const accessor for
// that object's lifetime. All members are thread-safe.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/stripe.h"

namespace ferrowick {

// Only ever grows.
class Counter {
 public:
  static constexpr size_t kStripes = kThreadStripes;

  void Add(uint64_t n = 1) noexcept { stripes_[ThreadStripe()].v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept {
    uint64_t sum = 0;
    for (const auto& s : stripes_) sum += s.v.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  std::array<StripeSlot<uint64_t>, kStripes> stripes_{};
};

// A level that goes up and down (sessions now, streams open).
class Gauge {
 public:
  void Set(int64_t v) noexcept { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) noexcept { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<int64_t> v_{0};
};

// One counter per value of an enum whose last enumerator is `Count`; the
// exposition names each label value from the enum.
template <class E, class C = Counter>
class CounterVec {
 public:
  C& operator[](E e) noexcept { return c_[static_cast<size_t>(e)]; }
  const C& operator[](E e) const noexcept { return c_[static_cast<size_t>(e)]; }
  static constexpr size_t size() { return static_cast<size_t>(E::Count); }

 private:
  std::array<C, static_cast<size_t>(E::Count)> c_{};
};

}  // namespace ferrowick
