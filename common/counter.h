#pragma once

// Counters and gauges that the packet path bumps and the operator's
// endpoints read. Bumping is one relaxed atomic add on a cache line of its
// own, so threads that count different things never share a line; readers
// see each value exactly, though not a snapshot of several at one instant.
//
// A module keeps its counters in a plain struct of these, owned by the
// object whose events they count and readable through a const accessor for
// that object's lifetime. All members are thread-safe.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ferrowick {

// Only ever grows.
class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  alignas(64) std::atomic<uint64_t> v_{0};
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
