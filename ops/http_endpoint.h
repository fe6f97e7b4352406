#pragma once

// The operator's HTTP listener: GET /metrics (Prometheus text format
// 0.0.4), /healthz (200 while every loop of the bridge beats its heartbeat,
// 503 with the names of those that do not) and /readyz (200 while ready, 503
// with what is missing). Served by libmicrohttpd on one thread of its own,
// with a bounded number of connections, never on the packet path.

#include <memory>
#include <string>
#include <string_view>

#include "common/heartbeat.h"
#include "common/result.h"
#include "ops/readiness.h"
#include "ops/registry.h"

struct MHD_Daemon;

namespace ferrowick::ops {

class HTTPEndpoint {
 public:
  // Binds `bind` ("host:port", "[v6]:port" or ":port" for every address; port
  // 0 lets the kernel choose) and starts serving. `metrics`, `readiness` and
  // `heartbeats` must outlive the endpoint. Errors: the address is malformed
  // ("address ...: <reason>", a port beyond 65535 included), does not resolve
  // ("lookup ..."), the bind or listen fails ("listen tcp ...: <reason>"),
  // or the library cannot start its thread ("could not start the HTTP
  // server").
  static Result<std::unique_ptr<HTTPEndpoint>> Start(std::string_view bind, const Registry& metrics,
                                                     const Readiness& readiness,
                                                     Heartbeats& heartbeats = ProcessHeartbeats());

  // Stops the thread and closes the listener; requests in progress are cut.
  ~HTTPEndpoint();

  // The bound address, "127.0.0.1:43121" or "[::1]:43121".
  const std::string& Address() const { return address_; }

  struct Context {
    const Registry* metrics;
    const Readiness* readiness;
    Heartbeats* heartbeats;
  };

 private:
  HTTPEndpoint() = default;

  Context ctx_{};
  MHD_Daemon* daemon_ = nullptr;
  std::string address_;
};

}  // namespace ferrowick::ops
