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
#include "common/mutex.h"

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
  // A gateway's lifecycle lines (subscribed, unsubscribed, closed as
  // idle), which a peer repeats by inventing identifiers or by coming and
  // going: at most kNamedPerInterval of them are written in full per
  // interval, all kinds together; TakeNamed says whether this one may be,
  // and what may not is counted into the kind's summary below. Thread-safe.
  static constexpr uint64_t kNamedPerInterval = 20;
  bool TakeNamed(MonoTime now);
  ThrottledReport idleClosed;        // sessions closed as idle and not named
  ThrottledReport moreSubscribed;    // gateways subscribed and not named
  ThrottledReport moreUnsubscribed;  // gateways unsubscribed and not named

  void LogDue(MonoTime now);

  // Messages written again after their connection died, and those let go
  // of unconfirmed (aged out before a live connection took them; a copy
  // may have arrived), as counted in `c` since the last such line: at most
  // one line per interval, none while nothing moved. From the tick alone.
  void LogResends(const Counters& c, MonoTime now);

 private:
  static constexpr size_t kKinds = static_cast<size_t>(StreamKind::Count);
  const Duration every_;
  const size_t maxGateways_;
  ThrottledReport queueDrops_[kKinds];
  ThrottledReport streamFailures_[kKinds];
  struct Resends {
    uint64_t uplinksRepeated = 0, uplinksUnconfirmed = 0, statusRepeated = 0, statusUnconfirmed = 0;
    bool operator==(const Resends&) const = default;
  };
  Resends reported_;  // the tick's alone
  Mutex namedMu_;
  std::optional<MonoTime> namedSince_ ABSL_GUARDED_BY(namedMu_);
  uint64_t named_ ABSL_GUARDED_BY(namedMu_) = 0;
  std::optional<MonoTime> resendsAt_;
};

}  // namespace ferrowick::thethingsnetwork
