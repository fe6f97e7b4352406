/*
 * Runs a thread that wakes at a fixed tick, looks for stuck loops, reports the state to the
 * notifier and now and then logs a summary. Stuck loops are logged when the list changes, not at
 * each tick. The summary compares the current figures with those kept from the previous one.
 */
#include "ops/monitor.h"

#include <pthread.h>

#include <algorithm>

#include "common/log.h"
#include "fmt/format.h"
#include "fmt/ranges.h"

namespace ferrowick::ops {

// The thread may run before this body does and reads the other members, so thread_ has to be
// declared after them.
Monitor::Monitor(Clock& clock, const Registry& metrics, Notifier& notifier, Duration summaryEvery,
                 Heartbeats& heartbeats, Duration heartbeatPeriod)
    : clock_(clock),
      metrics_(metrics),
      notifier_(notifier),
      summaryEvery_(summaryEvery),
      heartbeats_(heartbeats),
      heartbeatPeriod_(heartbeatPeriod),
      thread_([this](std::stop_token stop) { run(stop); }) {
  pthread_setname_np(thread_.native_handle(), "ops-monitor");
}

Monitor::~Monitor() {
  thread_.request_stop();
  thread_.join();
}

void Monitor::run(std::stop_token stop) {
  std::optional<Duration> watchdog = notifier_.WatchdogInterval();
  // Half of each interval leaves room for a late wake-up: a 30 s heartbeat period and a 12 s
  // watchdog give min(10, 15, 6) = 6 s.
  Duration tick = std::min<Duration>(std::chrono::seconds(10), heartbeatPeriod_ / 2);
  if (watchdog) tick = std::min(tick, *watchdog / 2);
  Figures last = ReadFigures(metrics_.Snapshot());
  MonoTime lastAt = clock_.Monotonic();
  std::vector<std::string> wasStuck;
  while (clock_.SleepFor(tick, stop)) {
    std::vector<std::string> stuck = heartbeats_.Stuck();
    if (stuck != wasStuck) {
      if (!stuck.empty()) {
        log::Error("loops stuck, no progress within their heartbeat period",
                   log::F("loops", fmt::format("{}", fmt::join(stuck, ", "))));
      } else {
        log::Info("loops running again");
      }
      wasStuck = stuck;
    }
    Figures now = ReadFigures(metrics_.Snapshot());
    std::string state = "STATUS=";
    if (!stuck.empty()) state += fmt::format("stuck: {}; ", fmt::join(stuck, ", "));
    state += StatusText(now);
    // The watchdog hears only of a bridge whose every loop moves: a stuck
    // one lets the manager's interval run out and restart the process.
    if (watchdog && stuck.empty()) state += "\nWATCHDOG=1";
    notifier_.Notify(state);
    MonoTime at = clock_.Monotonic();
    // The real time elapsed is passed on, as it can exceed summaryEvery_ by part of a tick.
    if (at - lastAt >= summaryEvery_) {
      LogSummary(last, now, at - lastAt);
      last = std::move(now);
      lastAt = at;
    }
  }
}

}  // namespace ferrowick::ops
