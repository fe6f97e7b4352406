#pragma once

// The operator's HTTP listener: GET /metrics (Prometheus text format
// 0.0.4), /healthz (200 while every loop of the bridge beats its heartbeat,
// 503 with the names of those that do not), /readyz (200 while ready, 503
// with what is missing), and with a gateway source /gateways (every gateway
// as JSON, see gateways_json.h; "?eui=" one: 400 with the reason for a
// malformed identifier, 404 for an unknown one) and / (the status page, see
// status_page.h; "?order=asc" oldest first). Served by libmicrohttpd on one thread of its own,
// with a bounded number of connections, never on the packet path.

#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/heartbeat.h"
#include "common/result.h"
#include "ops/gateway_source.h"
#include "ops/readiness.h"
#include "ops/registry.h"

struct MHD_Daemon;

namespace ferrowick::ops {

class HTTPEndpoint {
 public:
  // Binds `bind` ("host:port", "[v6]:port" or ":port" for every address; port
  // 0 lets the kernel choose) and starts serving. `metrics`, `readiness`,
  // `heartbeats`, `gateways` (when given; without it /gateways and / are not
  // found) and `clock` (the status page's time) must outlive the endpoint. Errors: the address is malformed
  // ("address ...: <reason>", a port beyond 65535 included), does not resolve
  // ("lookup ..."), the bind or listen fails ("listen tcp ...: <reason>"),
  // or the library cannot start its thread ("could not start the HTTP
  // server").
  static Result<std::unique_ptr<HTTPEndpoint>> Start(std::string_view bind, const Registry& metrics,
                                                     const Readiness& readiness,
                                                     Heartbeats& heartbeats = ProcessHeartbeats(),
                                                     const GatewaySource* gateways = nullptr,
                                                     Clock& clock = SystemClock());

  // Stops the thread and closes the listener; requests in progress are cut.
  ~HTTPEndpoint();

  // The bound address, "127.0.0.1:43121" or "[::1]:43121".
  const std::string& Address() const { return address_; }

  struct Context {
    const Registry* metrics;
    const Readiness* readiness;
    Heartbeats* heartbeats;
    const GatewaySource* gateways;
    Clock* clock;
  };

 private:
  HTTPEndpoint() = default;

  Context ctx_{};
  MHD_Daemon* daemon_ = nullptr;
  std::string address_;
};

}  // namespace ferrowick::ops
