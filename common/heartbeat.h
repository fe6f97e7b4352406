#pragma once

// Liveness earned by the work: each loop that does the bridge's work holds a
// Heartbeat and beats it every time round, idle rounds included; whatever
// reports "alive" (the service manager's watchdog, /healthz) asks Stuck()
// which loops have not beaten within their period. A loop that waits must
// wake at least every WaitBound() to show it is alive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace ferrowick {

class Heartbeats;

// One loop's heartbeat. Beat is one relaxed atomic store (and a clock read);
// callable from the loop's own thread only. Unregisters when destroyed.
class Heartbeat {
 public:
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void Beat();
  const std::string& Name() const { return name_; }
  Duration Period() const { return period_; }
  // The longest a loop holding this heartbeat should wait between beats:
  // a fifth of its period, so that a loaded host does not make it late.
  Duration WaitBound() const { return period_ / 5; }

 private:
  friend class Heartbeats;
  Heartbeat(Heartbeats& owner, std::string name, Duration period, MonoTime now);

  Heartbeats& owner_;
  const std::string name_;
  const Duration period_;
  std::atomic<int64_t> last_;  // monotonic nanoseconds of the last beat
  // Set from the environment for a test that makes this loop block; never
  // set in a process that does not ask for it.
  const bool faultArmed_;
};

// The registry of every loop's heartbeat. Thread-safe.
class Heartbeats {
 public:
  static constexpr Duration kDefaultPeriod = std::chrono::seconds(5);

  explicit Heartbeats(Clock& clock) : clock_(clock) {}

  // A new heartbeat, counted as beaten now. Names need not be unique (one
  // per thread of a pool, say "gw-read-3"). The registry must outlive it.
  std::unique_ptr<Heartbeat> Register(std::string name, Duration period = kDefaultPeriod);

  // Names of the loops whose last beat is older than their period, in the
  // order they were registered; empty when all are alive.
  std::vector<std::string> Stuck();
  // Names of every heartbeat registered now, in the order they were.
  std::vector<std::string> Registered();

  Clock& ClockSource() { return clock_; }

 private:
  friend class Heartbeat;
  void unregister(Heartbeat* h);

  Clock& clock_;
  std::mutex mu_;
  std::vector<Heartbeat*> beats_;  // guarded by mu_
};

// The process's registry, on the system clock: the loops of the shipped
// program register here unless their options name another.
Heartbeats& ProcessHeartbeats();

}  // namespace ferrowick
