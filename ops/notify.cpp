#include "ops/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace ferrowick::ops {

namespace {

class SystemdNotifier final : public Notifier {
 public:
  void Notify(std::string_view state) override {
    std::string s(state);
    // A failure here has no one to tell: the manager either listens or not.
    (void)sd_notify(0, s.c_str());
  }
  std::optional<Duration> WatchdogInterval() override {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
  }
};

}  // namespace

Notifier& SystemNotifier() {
  static SystemdNotifier n;
  return n;
}

}  // namespace ferrowick::ops
