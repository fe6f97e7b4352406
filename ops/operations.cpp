/*
 * Builds the operator's side in order: process metrics, endpoint, monitor. The endpoint and the
 * monitor hold references to the registry, so it must exist before them and go after them.
 */
#include "ops/operations.h"

#include "common/log.h"
#include "ops/process_metrics.h"
#include "ops/summary.h"

namespace ferrowick::ops {

Result<std::unique_ptr<Operations>> Operations::Start(std::string_view metricsBind, std::string_view version,
                                                      Clock& clock, Notifier& notifier,
                                                      Duration summaryEvery) {
  std::unique_ptr<Operations> o(new Operations(notifier));
  o->process_ = RegisterProcessMetrics(o->registry_, version);
  if (!metricsBind.empty()) {
    auto e = HTTPEndpoint::Start(metricsBind, o->registry_, o->readiness_);
    // Returning drops o, which also ends the registration; no monitor thread runs yet.
    if (!e) return Unexpected(e.error());
    o->endpoint_ = std::move(*e);
    log::Info("metrics endpoint listening", log::F("addr", o->endpoint_->Address()));
  }
  o->monitor_ = std::make_unique<Monitor>(clock, o->registry_, notifier, summaryEvery);
  return o;
}

Operations::~Operations() = default;

void Operations::Set(Condition c) {
  if (readiness_.Set(c)) {
    // The status goes along because the monitor's first one comes only after a tick, up to 10 s.
    notifier_.Notify("READY=1\nSTATUS=" + StatusText(ReadFigures(registry_.Snapshot())));
  }
}

void Operations::Stopping() { notifier_.Notify("STOPPING=1\nSTATUS=shutting down"); }

}  // namespace ferrowick::ops
