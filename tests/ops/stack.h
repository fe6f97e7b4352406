#pragma once

// The bridge as an operator runs it, for the operator-side end-to-end
// tests: the local TTN stand-in, the bridge with its metrics endpoint on a
// port of its own choosing, and the Prometheus server scraping it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace ferrowick::ops::testing {

// ferrowick-localnet with its addresses read from its ready event.
struct Localnet {
  explicit Localnet(std::vector<std::string> extra = {});
  std::unique_ptr<e2e::Process> proc;
  std::string router, discovery, account;
};

// ferrowick on a free UDP port with --metrics-bind 127.0.0.1:0.
struct Bridge {
  // Starts it and waits for its metrics endpoint's address (empty when it
  // did not come up) and, with `waitListening`, for its UDP listener.
  Bridge(const Localnet& net, std::vector<std::string> extra = {},
         std::map<std::string, std::string> env = {});
  bool WaitListening();
  std::unique_ptr<e2e::Process> proc;
  std::string metricsAddr;  // "127.0.0.1:port"
  int udpPort = 0;

 private:
  std::vector<std::string> argv_;
  std::map<std::string, std::string> env_;
};

// The Prometheus server on 127.0.0.1, scraping `target` every second.
class Prometheus {
 public:
  explicit Prometheus(const std::string& target);
  // The HTTP API's address, empty when the server did not come up.
  const std::string& Address() const { return addr_; }
  // The value of an instant query that returns one sample, polled until
  // `want` is seen or `within` has passed; nullopt when no sample came.
  std::optional<double> QueryUntil(const std::string& query, double want,
                                   std::chrono::milliseconds within = std::chrono::seconds(30));

 private:
  std::string dir_;
  std::unique_ptr<e2e::Process> proc_;
  std::string addr_;
};

// A packet forwarder's socket on a loopback address of its choosing,
// talking protocol version 2 with identifier `mac`.
class GatewaySocket {
 public:
  GatewaySocket(int bridgePort, uint64_t mac, const char* localIP = "127.0.0.1");
  ~GatewaySocket();
  GatewaySocket(const GatewaySocket&) = delete;
  GatewaySocket& operator=(const GatewaySocket&) = delete;
  // A datagram: header, identifier (for the types that carry one), body.
  void Send(uint16_t token, uint8_t type, const std::string& body = "");
  // The next datagram, empty when none came within `timeout`.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  uint64_t mac_;
};

// `value` of a sample line "name{labels} value" in a text exposition.
std::optional<double> SampleIn(const std::string& exposition, const std::string& series);

}  // namespace ferrowick::ops::testing
