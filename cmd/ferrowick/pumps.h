#pragma once

// The threads that carry records between the two sides: one per frame
// shard ("uplink-pump-N"), one for statistics ("stats-pump") and one for
// downlinks ("downlink-pump"), named so for top -H and for their
// heartbeats. Each beats its heartbeat every round and waits at most its
// WaitBound() for work, so that an idle pump still shows it is alive and a
// stuck one is seen by the watchdog and /healthz.

#include <memory>
#include <thread>
#include <vector>

#include "cmd/ferrowick/backends.h"
#include "common/clock.h"
#include "common/heartbeat.h"

namespace ferrowick {

class Pumps {
 public:
  // Starts the pumps, with heartbeats of `period` in `heartbeats`. Both
  // sides and the registry must outlive the Pumps.
  Pumps(GatewaySide& gateway, TTNSide& ttn, Heartbeats& heartbeats, Duration period);

  // Stop, if it has not run.
  ~Pumps();
  Pumps(const Pumps&) = delete;
  Pumps& operator=(const Pumps&) = delete;

  // Closes the queues, which the backends never do themselves, and joins
  // the pumps, so that nothing outlives the backends it points to. What the
  // queues still hold is dropped. Call once both backends have closed.
  void Stop();

 private:
  GatewaySide& gateway_;
  TTNSide& ttn_;
  std::vector<std::unique_ptr<Heartbeat>> beats_;  // one per thread, destroyed after them
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace ferrowick
