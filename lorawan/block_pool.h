#pragma once

// Per-thread reuse of record memory (internal to the frame library).
//
// A frame that is received or built creates and drops the same few records
// every time; taking a block from the thread's own list costs a small part
// of a round trip through the general allocator. A block freed on another
// thread than the one that took it joins the freeing thread's list.

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define FERROWICK_LORAWAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERROWICK_LORAWAN_ASAN 1
#endif
#endif
#ifdef FERROWICK_LORAWAN_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace ferrowick::lorawan::internal {

// Blocks of one record type's size. A list keeps at most `kept` blocks and
// gives them back to the heap when its thread ends; blocks freed after that
// go straight back. Under AddressSanitizer a kept block is poisoned but for
// its link, so that a use after free is still reported.
template <class T>
class BlockPool {
 public:
  static void* Take(size_t size) {
    Free& f = free_;
    if (size != sizeof(T) || f.head == nullptr) return ::operator new(size);
    Block* b = f.head;
    unpoison(b);
    f.head = b->next;
    f.count--;
    return b;
  }

  static void Give(void* p, size_t size) noexcept {
    Free& f = free_;
    if (size != sizeof(T) || f.closed || f.count == kept) {
      ::operator delete(p);
      return;
    }
    if (!f.armed) {
      closer_.arm();
      f.armed = true;
    }
    Block* b = static_cast<Block*>(p);
    b->next = f.head;
    f.head = b;
    f.count++;
    poison(b);
  }

 private:
  static constexpr size_t kept = 16;
  static_assert(sizeof(T) >= sizeof(void*));

  struct Block {
    Block* next;
  };
  // Trivially destructible, so that records dropped by other per-thread
  // objects' destructors, after the closer has run, still find it.
  struct Free {
    Block* head = nullptr;
    size_t count = 0;
    bool armed = false;
    bool closed = false;
  };
  // Touching the closer constructs this thread's one, which makes it run
  // when the thread ends.
  struct Closer {
    void arm() {}
    ~Closer() {
      Free& f = free_;
      while (f.head != nullptr) {
        Block* b = f.head;
        unpoison(b);
        f.head = b->next;
        ::operator delete(b);
      }
      f.count = 0;
      f.closed = true;
    }
  };

  // The link to the next block stays readable: the leak checker ignores
  // pointers in poisoned memory, and would report every block behind the
  // first as leaked.
  static void poison([[maybe_unused]] Block* b) {
#ifdef FERROWICK_LORAWAN_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(b) + sizeof(Block),
                              sizeof(T) - sizeof(Block));
#endif
  }
  static void unpoison([[maybe_unused]] Block* b) {
#ifdef FERROWICK_LORAWAN_ASAN
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<char*>(b) + sizeof(Block), sizeof(T) - sizeof(Block));
#endif
  }

  static inline thread_local Free free_;
  static inline thread_local Closer closer_;
};

}  // namespace ferrowick::lorawan::internal
