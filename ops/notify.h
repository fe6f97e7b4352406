#pragma once

// Messages to the service manager through libsystemd's sd_notify. Without a
// service manager (NOTIFY_SOCKET unset) every call does nothing.

#include <optional>
#include <string_view>

#include "common/clock.h"

namespace ferrowick::ops {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // One state text such as "READY=1\nSTATUS=..." (lines of KEY=value).
  virtual void Notify(std::string_view state) = 0;
  // How often the manager wants WATCHDOG=1; nullopt when it does not.
  virtual std::optional<Duration> WatchdogInterval() = 0;
};

// The real one: sd_notify and sd_watchdog_enabled on this process's
// environment. Thread-safe.
Notifier& SystemNotifier();

}  // namespace ferrowick::ops
