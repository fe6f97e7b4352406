#pragma once

// The ops thread: keeps the service manager's STATUS= line current, answers
// its watchdog with WATCHDOG=1, and writes the periodic summary to the log.
// One named thread ("ops-monitor") for the life of the object.

#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "ops/notify.h"
#include "ops/registry.h"
#include "ops/summary.h"

namespace ferrowick::ops {

class Monitor {
 public:
  // Ticks every half watchdog interval (at most every 10 s): each tick
  // sends STATUS= (and WATCHDOG=1 when the manager asked for it); every
  // `summaryEvery` it logs the summary of that interval at info. All
  // references must outlive the monitor.
  Monitor(Clock& clock, const Registry& metrics, Notifier& notifier, Duration summaryEvery);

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
  std::jthread thread_;  // last: started once the fields above are set
};

}  // namespace ferrowick::ops
