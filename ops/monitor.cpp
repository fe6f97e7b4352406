#include "ops/monitor.h"

#include <pthread.h>

#include <algorithm>

namespace ferrowick::ops {

Monitor::Monitor(Clock& clock, const Registry& metrics, Notifier& notifier, Duration summaryEvery)
    : clock_(clock),
      metrics_(metrics),
      notifier_(notifier),
      summaryEvery_(summaryEvery),
      thread_([this](std::stop_token stop) { run(stop); }) {
  pthread_setname_np(thread_.native_handle(), "ops-monitor");
}

Monitor::~Monitor() {
  thread_.request_stop();
  thread_.join();
}

void Monitor::run(std::stop_token stop) {
  std::optional<Duration> watchdog = notifier_.WatchdogInterval();
  Duration tick = std::chrono::seconds(10);
  if (watchdog) tick = std::min(tick, *watchdog / 2);
  Figures last = ReadFigures(metrics_.Snapshot());
  MonoTime lastAt = clock_.Monotonic();
  while (clock_.SleepFor(tick, stop)) {
    Figures now = ReadFigures(metrics_.Snapshot());
    std::string state = "STATUS=" + StatusText(now);
    if (watchdog) state += "\nWATCHDOG=1";
    notifier_.Notify(state);
    MonoTime at = clock_.Monotonic();
    if (at - lastAt >= summaryEvery_) {
      LogSummary(last, now, at - lastAt);
      last = std::move(now);
      lastAt = at;
    }
  }
}

}  // namespace ferrowick::ops
