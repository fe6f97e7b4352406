/*
 * Builds the operator's side in order of dependency: the metric families enter the registry, the
 * HTTP endpoint that reads them starts if an address is given, and the monitor thread starts last.
 * Later calls pass readiness changes on to the service manager.
 */
#include "ops/operations.h"

#include "common/log.h"
#include "ops/backend_metrics.h"
#include "ops/process_metrics.h"
#include "ops/summary.h"

namespace ferrowick::ops {

Result<std::unique_ptr<Operations>> Operations::Start(std::string_view metricsBind, std::string_view version,
                                                      const OperationsOptions& options) {
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Operations> o(new Operations(*options.notifier));
  o->process_ = RegisterProcessMetrics(o->registry_, version);
  // The collector captures this pointer, not `options`, which may be a temporary that ends with
  // the call to Start.
  Heartbeats* beats = options.heartbeats;
  o->loops_ = o->registry_.Add({Family{"ferrowick_loops_stuck",
                                       "Loops of the bridge late beyond their heartbeat period; 0 while all move.",
                                       MetricType::Gauge, [beats](SampleSink& s) {
                                         s.Sample(static_cast<double>(beats->Stuck().size()));
                                       }}});
  o->perGateway_ = RegisterPerGatewayMetrics(o->registry_, o->gateways_, options.gatewaySeries);
  if (!metricsBind.empty()) {
    auto e = HTTPEndpoint::Start(metricsBind, o->registry_, o->readiness_, *options.heartbeats, &o->gateways_,
                                 *options.clock);
    // Returning here destroys `o` and with it the registrations made so far; no monitor runs yet.
    if (!e) return Unexpected(e.error());
    o->endpoint_ = std::move(*e);
    log::Info("metrics endpoint listening", log::F("addr", o->endpoint_->Address()));
  }
  o->monitor_ = std::make_unique<Monitor>(*options.clock, o->registry_, *options.notifier, options.summaryEvery,
                                          *options.heartbeats, options.heartbeatPeriod);
  return o;
}

Operations::~Operations() = default;

void Operations::Set(Condition c) {
  // True only for the call that completes the set, so READY=1 goes out once.
  if (readiness_.Set(c)) {
    notifier_.Notify("READY=1\nSTATUS=" + StatusText(ReadFigures(registry_.Snapshot())));
  }
}

void Operations::Stopping() {
  readiness_.Stop();
  notifier_.Notify("STOPPING=1\nSTATUS=shutting down");
}

}  // namespace ferrowick::ops
