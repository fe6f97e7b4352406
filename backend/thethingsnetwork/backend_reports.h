#pragma once

// What the TTN backend reports at most once per interval, whatever the
// number of events: new gateways refused by the cap, streams cancelled as
// stalled, stream failures and queue drops per stream kind, and idle
// sessions closed beyond the few named one by one. Events are added from
// any thread; LogDue, from the tick alone, writes the lines that are due.

#include <cstddef>
#include <optional>
#include <string_view>

#include "backend/thethingsnetwork/counters.h"
#include "backend/thethingsnetwork/throttled_report.h"
#include "common/clock.h"

namespace ferrowick::thethingsnetwork {

class BackendReports {
 public:
  BackendReports(Duration every, size_t maxGateways) : every_(every), maxGateways_(maxGateways) {}

  // The router's names for the stream kinds, as the reports give them.
  static std::string_view StreamName(StreamKind k);

  ThrottledReport refusedGateways;
  ThrottledReport stalledStreams;  // detail: the stream's name
  ThrottledReport& QueueDrops(StreamKind k) { return queueDrops_[static_cast<size_t>(k)]; }
  ThrottledReport& StreamFailures(StreamKind k) { return streamFailures_[static_cast<size_t>(k)]; }
  ThrottledReport idleClosed;  // sessions closed as idle and not named one by one

  void LogDue(MonoTime now);

  // Messages written again after their connection died, and messages lost
  // (aged out before a live connection took them), as counted in `c` since
  // the last such line: at most one line per interval, none while nothing
  // moved. From the tick alone.
  void LogResends(const Counters& c, MonoTime now);

 private:
  static constexpr size_t kKinds = static_cast<size_t>(StreamKind::Count);
  const Duration every_;
  const size_t maxGateways_;
  ThrottledReport queueDrops_[kKinds];
  ThrottledReport streamFailures_[kKinds];
  struct Resends {
    uint64_t uplinksRepeated = 0, uplinksLost = 0, statusRepeated = 0, statusLost = 0;
    bool operator==(const Resends&) const = default;
  };
  Resends reported_;  // the tick's alone
  std::optional<MonoTime> resendsAt_;
};

}  // namespace ferrowick::thethingsnetwork
