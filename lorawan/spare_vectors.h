#pragma once

// Per-thread reuse of the buffers inside records (internal to the frame
// library).
//
// The records of a received frame own two small vectors (the frame payload
// list and the payload bytes); the block pool reuses the records, and this
// keeps the emptied vectors of dropped records with their capacity, so that
// the next frame decoded on the thread fills them without a trip to the
// allocator. A vector dropped on another thread joins that thread's spares.

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace ferrowick::lorawan::internal {

// Spare vectors of one type. A thread keeps at most `kept`, each with a
// capacity of at most `maxCapacity` elements (a rare large one goes back to
// the heap), and frees them when it ends; vectors given after that go
// straight back.
template <class V, size_t maxCapacity>
class SpareVectors {
 public:
  // Empties `v` and keeps its buffer when there is room.
  static void Give(V& v) noexcept {
    Free& f = free_;
    v.clear();
    if (v.capacity() == 0 || v.capacity() > maxCapacity || f.closed || f.count == kept) return;
    if (!f.armed) {
      closer_.arm();
      f.armed = true;
    }
    new (f.storage[f.count]) V(std::move(v));
    f.count++;
    v = V();
  }

  // Gives `v` a kept buffer of at least `n` elements when `v` has less and
  // one is kept; `v` is empty then. Otherwise leaves `v` as it is.
  static void Take(V& v, size_t n) noexcept {
    Free& f = free_;
    if (v.capacity() >= n || f.count == 0) return;
    V* top = f.slot(f.count - 1);
    if (top->capacity() < n) return;
    v = std::move(*top);
    top->~V();
    f.count--;
  }

 private:
  static constexpr size_t kept = 16;

  // Trivially destructible, so that records dropped by other per-thread
  // objects' destructors, after the closer has run, still find it.
  struct Free {
    alignas(V) unsigned char storage[kept][sizeof(V)];
    size_t count = 0;
    bool armed = false;
    bool closed = false;
    V* slot(size_t i) { return std::launder(reinterpret_cast<V*>(storage[i])); }
  };
  // Touching the closer constructs this thread's one, which makes it run
  // when the thread ends.
  struct Closer {
    void arm() {}
    ~Closer() {
      Free& f = free_;
      while (f.count > 0) f.slot(--f.count)->~V();
      f.closed = true;
    }
  };

  static inline thread_local Free free_;
  static inline thread_local Closer closer_;
};

}  // namespace ferrowick::lorawan::internal
