/*
 * Turns events that can come by the thousand into a bounded number of log lines. Callers ask
 * TakeNamed before writing a lifecycle line in full and count a refusal into a summary, which
 * LogDue later takes and writes. LogResends works without such reports: it compares running totals
 * with those of its last line. All of them measure the same interval on the monotonic time passed
 * in.
 */
#include "backend/thethingsnetwork/backend_reports.h"

#include <iterator>

#include "common/log.h"

namespace ferrowick::thethingsnetwork {

namespace {
// Indexed by the numeric value of StreamKind, so the order must follow the enum; the assertion
// catches a missing or extra name, not two swapped ones.
constexpr std::string_view kStreamNames[] = {"Uplink", "GatewayStatus", "Subscribe"};
static_assert(std::size(kStreamNames) == static_cast<size_t>(StreamKind::Count));
}  // namespace

// `k` must be a real kind: Count would index one past the end.
std::string_view BackendReports::StreamName(StreamKind k) { return kStreamNames[static_cast<size_t>(k)]; }

void BackendReports::LogDue(MonoTime now) {
  if (auto due = refusedGateways.Take(now, every_)) {
    log::Warning("backend/thethingsnetwork: too many gateways, records of new ones refused",
                 log::F("max_gateways", maxGateways_), log::F("refused", due->count),
                 log::F("gateway", due->gateway));
  }
  if (auto due = stalledStreams.Take(now, every_)) {
    log::Warning("backend/thethingsnetwork: router streams stalled, cancelled to reopen them",
                 log::F("stalled", due->count), log::F("gateway", due->gateway),
                 log::F("stream", due->detail));
  }
  for (size_t k = 0; k < kKinds; k++) {
    if (auto due = streamFailures_[k].Take(now, every_)) {
      log::Warning("backend/thethingsnetwork: router streams failed, reopening",
                   log::F("stream", kStreamNames[k]), log::F("failed", due->count),
                   log::F("gateway", due->gateway), log::F("error", due->detail));
    }
  }
  for (size_t k = 0; k < kKinds; k++) {
    if (auto due = queueDrops_[k].Take(now, every_)) {
      // Send streams drop while the router is away or the connection to
      // it falls behind what the gateways send; a downlink stream
      // drops while the gateway side does not take its downlinks.
      const char* msg =
          k == static_cast<size_t>(StreamKind::Downlink)
              ? "Dropping Downlink message, buffer full"
              : "backend/thethingsnetwork: router stream down or too slow, oldest messages dropped";
      log::Warning(msg, log::F("stream", kStreamNames[k]), log::F("dropped", due->count),
                   log::F("gateway", due->gateway));
    }
  }
  // The three summaries from here on add to the named lines: of 22 sessions closing in a fresh
  // interval, 20 are named and the last reads closed=2.
  if (auto due = moreSubscribed.Take(now, every_)) {
    log::Info("backend/thethingsnetwork: more gateways subscribed to downlinks", log::F("subscribed", due->count),
              log::F("gateway", due->gateway));
  }
  if (auto due = moreUnsubscribed.Take(now, every_)) {
    log::Info("backend/thethingsnetwork: more gateways unsubscribed from downlinks",
              log::F("unsubscribed", due->count), log::F("gateway", due->gateway));
  }
  if (auto due = idleClosed.Take(now, every_)) {
    log::Info("backend/thethingsnetwork: more sessions closed as idle", log::F("closed", due->count),
              log::F("gateway", due->gateway));
  }
}

// The interval starts with the first call after the previous one ran out, so two bursts on either
// side of that moment can each get their full share.
bool BackendReports::TakeNamed(MonoTime now) {
  MutexLock lock(&namedMu_);
  if (!namedSince_ || now - *namedSince_ >= every_) {
    namedSince_ = now;
    named_ = 0;
  }
  if (named_ >= kNamedPerInterval) return false;
  named_++;
  return true;
}

void BackendReports::LogResends(const Counters& c, MonoTime now) {
  // Read once, so that the differences logged and the new baseline agree; what is counted
  // meanwhile falls to the next line.
  Resends seen{c.uplinksRepeated.Value(), c.uplinksUnconfirmed.Value(), c.statusRepeated.Value(),
               c.statusUnconfirmed.Value()};
  if (seen == reported_) return;
  // Returns with the baseline untouched, so growth seen 59 s into a one-minute interval is still
  // reported at 60 s. The first growth is logged at once, as no line precedes it.
  if (resendsAt_ && now - *resendsAt_ < every_) return;
  log::Warning("backend/thethingsnetwork: router connection failed with messages unconfirmed, written again",
               log::F("uplinks_repeated", seen.uplinksRepeated - reported_.uplinksRepeated),
               log::F("uplinks_unconfirmed", seen.uplinksUnconfirmed - reported_.uplinksUnconfirmed),
               log::F("status_repeated", seen.statusRepeated - reported_.statusRepeated),
               log::F("status_unconfirmed", seen.statusUnconfirmed - reported_.statusUnconfirmed));
  reported_ = seen;
  resendsAt_ = now;
}

}  // namespace ferrowick::thethingsnetwork
