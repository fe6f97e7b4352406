#pragma once

// What /readyz and the service manager's READY=1 wait for. Each condition is
// set once by the start-up code when it first holds; a condition may then
// follow a probe that is asked on every check (the router connection, which
// can go and come back). The process is ready while every condition has been
// set and every probe answers true, and not at all once it is stopping.
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace ferrowick::ops {

enum class Condition : uint8_t { UDPListening, RouterConnected, Count };

class Readiness {
 public:
  // Returns true when this call set the last condition not yet set, so
  // that the caller announces readiness once. Probes play no part in it.
  bool Set(Condition c) noexcept {
    uint32_t bit = 1u << static_cast<unsigned>(c);
    uint32_t before = bits_.fetch_or(bit, std::memory_order_acq_rel);
    return before != all && (before | bit) == all;
  }

  // From now on `c` holds only while `probe` answers true. The probe is
  // called from the checking thread (the HTTP endpoint's), must be quick,
  // and is not called any more once Stop has returned.
  void Follow(Condition c, std::function<bool()> probe);

  // Not ready from now on ("shutting down"); the probes are let go.
  void Stop();

  struct Answer {
    bool ready = false;
    // "ready", "shutting down", or what is missing: "waiting for: the UDP
    // listener, the router connection".
    std::string text;
  };
  Answer Check() const;
  bool Ready() const { return Check().ready; }

 private:
  static constexpr unsigned count = static_cast<unsigned>(Condition::Count);
  static constexpr uint32_t all = (1u << count) - 1;
  std::atomic<uint32_t> bits_{0};
  mutable std::mutex mu_;
  std::function<bool()> probes_[count];  // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_
};

}  // namespace ferrowick::ops
