#pragma once

// The threads that carry records between the two sides: one per frame
// shard ("uplink-pump-N"), one for statistics ("stats-pump") and one for
// downlinks ("downlink-pump"), named so for top -H and for their
// heartbeats. Each beats its heartbeat every round and waits at most its
// WaitBound() for work, so that an idle pump still shows it is alive and a
// stuck one is seen by the watchdog and /healthz.
//
// Shutdown runs in three steps, from one thread, in this order:
// BeginShutdown, then (once the gateway side has closed) Drain, then (once
// the TTN side has closed) Stop, which says what was discarded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <stop_token>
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

  // Downlinks taken from now on are not sent (the gateway side is about to
  // close) but counted as discarded.
  void BeginShutdown();

  // For when no record comes any more: lets the frame and statistics pumps
  // hand on what their queues hold, for at most `grace` on `clock`; then
  // closes the queues (the backends never do) and counts what was still in
  // them, or in a pump's hands, as discarded. Joins those pumps.
  void Drain(Clock& clock, Duration grace);

  struct Discarded {
    uint64_t uplinks = 0;
    uint64_t status = 0;
    uint64_t downlinks = 0;
    bool Any() const { return uplinks != 0 || status != 0 || downlinks != 0; }
  };

  // Ends every pump (Drain first, with no grace, if it has not run), so that
  // nothing outlives the backends it points to; for when the TTN side has
  // closed. Returns what was discarded.
  Discarded Stop();

 private:
  template <class T, class F>
  void pump(BatchQueue<T>& queue, Heartbeat& beat, std::atomic<uint64_t>& discarded, F&& publish);
  void downlinks(Heartbeat& beat);
  std::thread start(const std::string& name, Duration period, std::function<void(Heartbeat&)> body);

  GatewaySide& gateway_;
  TTNSide& ttn_;
  Heartbeats& heartbeats_;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> abandon_{false};  // the grace is over: records in hand are discarded
  std::atomic<uint64_t> uplinksDiscarded_{0}, statusDiscarded_{0}, downlinksDiscarded_{0};
  std::atomic<size_t> recordPumpsRunning_{0};
  std::stop_source recordPumpsDone_;  // stopped by the last frame or statistics pump to end
  bool drained_ = false;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Heartbeat>> beats_;  // one per thread, destroyed after them
  std::vector<std::thread> recordThreads_;
  std::thread downlinkThread_;
};

}  // namespace ferrowick
