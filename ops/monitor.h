#pragma once

// The ops thread: keeps the service manager's STATUS= line current, answers
// its watchdog with WATCHDOG=1 while every loop of the bridge beats its
// heartbeat, and writes the periodic summary to the log. One named thread
// ("ops-monitor") for the life of the object.

#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "common/heartbeat.h"
#include "ops/notify.h"
#include "ops/registry.h"
#include "ops/summary.h"

namespace ferrowick::ops {

class Monitor {
 public:
  // Ticks every half watchdog interval or half `heartbeatPeriod` (the
  // shortest period of the loops registered in `heartbeats`), whichever is
  // shorter, and at most every 10 s; so a loop that stops is noticed within
  // one and a half of its periods. Each tick sends STATUS= (prefixed with
  // "stuck: <loops>; " while loops are stuck) and, when the manager asked
  // for it, WATCHDOG=1 only while no loop is stuck. When the set of stuck
  // loops changes it logs "loops stuck, no progress within their heartbeat
  // period" at error (loops) or, once none is, "loops running again" at
  // info. Every `summaryEvery` it logs the summary of that interval at info.
  // All references must outlive the monitor.
  Monitor(Clock& clock, const Registry& metrics, Notifier& notifier, Duration summaryEvery,
          Heartbeats& heartbeats, Duration heartbeatPeriod = Heartbeats::kDefaultPeriod);

  // Stops and joins the thread.
  ~Monitor();

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

 private:
  void run(std::stop_token stop);

  Clock& clock_;
  const Registry& metrics_;
  Notifier& notifier_;
  const Duration summaryEvery_;
  Heartbeats& heartbeats_;
  const Duration heartbeatPeriod_;
  std::jthread thread_;  // last: started once the fields above are set
};

}  // namespace ferrowick::ops
