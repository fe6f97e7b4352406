#pragma once

// Everything the operator's side of the process needs, in one object that
// the run operation holds for its whole life: the metrics registry (process
// figures, the number of stuck loops and the per-gateway series included),
// readiness, the HTTP endpoint when asked for (with the gateways it shows),
// the service manager's notifications and the monitor thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/heartbeat.h"
#include "common/result.h"
#include "ops/gateway_source.h"
#include "ops/http_endpoint.h"
#include "ops/monitor.h"
#include "ops/notify.h"
#include "ops/readiness.h"
#include "ops/registry.h"

namespace ferrowick::ops {

inline constexpr Duration SummaryInterval = std::chrono::minutes(5);

struct OperationsOptions {
  // Each must outlive the Operations.
  Clock* clock = &SystemClock();
  Notifier* notifier = &SystemNotifier();
  Heartbeats* heartbeats = &ProcessHeartbeats();
  // The shortest heartbeat period of the loops; the monitor looks at them
  // at least twice per period.
  Duration heartbeatPeriod = Heartbeats::kDefaultPeriod;
  Duration summaryEvery = SummaryInterval;
  // Gateways with series of their own on /metrics, at most; 0: none.
  size_t gatewaySeries = 1000;
};

class Operations {
 public:
  // Starts the HTTP endpoint on `metricsBind` (none when empty), logs its
  // address ("metrics endpoint listening", addr) and starts the monitor.
  // Errors: those of HTTPEndpoint::Start.
  static Result<std::unique_ptr<Operations>> Start(std::string_view metricsBind, std::string_view version,
                                                   const OperationsOptions& options = {});

  // Stops the monitor, then the endpoint (members in reverse order).
  ~Operations();

  Registry& Metrics() { return registry_; }

  // Marks a condition; once all hold, tells the service manager READY=1
  // with its STATUS= line (once). Thread-safe.
  void Set(Condition c);
  // See Readiness::Follow: the probe must stay callable until Stopping.
  void Follow(Condition c, std::function<bool()> probe) { readiness_.Follow(c, std::move(probe)); }
  bool Ready() const { return readiness_.Ready(); }

  // STOPPING=1, when shutdown begins; not ready from then on, and no probe
  // is called any more once it returns.
  void Stopping();

  // Shows `views` on the endpoint's /gateways and / and in the per-gateway
  // series while the attachment lasts; it must end before the views do.
  [[nodiscard]] GatewaySource::Attachment ShowGateways(gw::GatewayViews& views) { return gateways_.Attach(views); }

  // The endpoint's address, empty when there is none.
  std::string EndpointAddress() const { return endpoint_ ? endpoint_->Address() : std::string(); }

 private:
  Operations(Notifier& notifier) : notifier_(notifier) {}

  Notifier& notifier_;
  Registry registry_;
  Readiness readiness_;
  Registry::Registration process_;
  Registry::Registration loops_;
  GatewaySource gateways_;  // outlives the endpoint and the series read from it
  Registry::Registration perGateway_;
  std::unique_ptr<HTTPEndpoint> endpoint_;
  std::unique_ptr<Monitor> monitor_;  // destroyed first
};

}  // namespace ferrowick::ops
