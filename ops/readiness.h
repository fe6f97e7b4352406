#pragma once

// What /readyz and the service manager's READY=1 wait for. Each condition is
// set once by the start-up code when it holds; the process is ready when all
// hold. Thread-safe (one atomic word).

#include <atomic>
#include <cstdint>
#include <string>

namespace ferrowick::ops {

enum class Condition : uint8_t { UDPListening, RouterConnected, Count };

class Readiness {
 public:
  // Returns true when this call made the process ready (all conditions now
  // hold, and did not before), so that the caller announces it once.
  bool Set(Condition c) noexcept {
    uint32_t bit = 1u << static_cast<unsigned>(c);
    uint32_t before = bits_.fetch_or(bit, std::memory_order_acq_rel);
    return before != all && (before | bit) == all;
  }
  bool Ready() const noexcept { return bits_.load(std::memory_order_acquire) == all; }

  // "ready", or what is still awaited: "waiting for: the UDP listener, the
  // router connection".
  std::string Describe() const;

 private:
  static constexpr uint32_t all = (1u << static_cast<unsigned>(Condition::Count)) - 1;
  std::atomic<uint32_t> bits_{0};
};

}  // namespace ferrowick::ops
