#pragma once

// The bridge's command line: twenty-three options, each with an environment
// variable fallback (command line over environment over default; a variable
// set to the empty text counts), plus help and version.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "common/clock.h"

namespace ferrowick {

struct Options {
  std::string udpBind = "0.0.0.0:1700";
  std::string ttnAccountServer = "https://account.thethingsnetwork.org";
  std::string ttnAccountClientID;
  std::string ttnAccountClientSecret;
  std::string ttnDiscoveryServer = "localhost:1900";
  std::string rootCAFile;
  std::string ttnRouter = "dev";
  std::string ttnGatewayEUI;
  std::string ttnGatewayID;
  std::string ttnGatewayKey;
  std::string ttnGatewayToken;
  std::string ttnInjectBridge;
  std::string ttnInjectRegion;
  uint32_t ttnInjectRTT = 0;
  int64_t logLevel = 4;
  std::string metricsBind;  // empty: no metrics endpoint
  uint32_t metricsGateways = 1000;  // gateways with series of their own; 0 = none
  uint32_t udpSockets = 0;  // 0: one per core, at most 4
  uint32_t maxGateways = 20000;  // gateways served at once; 0 = no limit
  bool ttnPlaintext = false;     // dial discovery and router without TLS
  // A router or discovery connection that answers no keepalive ping (or
  // holds unacknowledged data) this long is dropped and redialled.
  Duration ttnKeepaliveTimeout = std::chrono::seconds(20);
  // Connections to the router, gateways spread over them by EUI (1 to 8).
  uint32_t ttnRouterConnections = 1;
  // What a shutdown gives the queues to hand their records on, before what
  // is left is discarded and counted.
  Duration shutdownGrace = std::chrono::seconds(3);
  // The pumps' heartbeat period; only tests change it, through the
  // environment variable FERROWICK_TEST_HEARTBEAT_PERIOD (not an option).
  Duration heartbeatPeriod = std::chrono::seconds(5);
};

// Application identity as the help screen and version line show it.
inline constexpr const char* AppName = "ferrowick";
inline constexpr const char* AppUsage = "abstracts the packet_forwarder protocol into protocol buffers over gRPC";
const char* AppVersion();  // fixed at build time; may be empty
const char* AppDocs();     // address of the documentation
const char* AppCopyright();

// Looks up an environment variable; nullptr when unset.
using Environment = std::function<const char*(const char*)>;
Environment ProcessEnvironment();

struct ParseOutcome {
  bool run = false;    // start the service with the options
  int exitStatus = 0;  // otherwise end the process with this status
};

// Parses `args` (args[0] is the program's name). Help, version and
// rejections are written to `out` (standard output); the environment
// failure of a number or duration option to `err`. Never throws.
ParseOutcome ParseCommandLine(std::span<const std::string> args, const Environment& env,
                              std::ostream& out, std::ostream& err, Options& options);

// The help screen for a program started as `programName`.
std::string HelpText(std::string_view programName);

}  // namespace ferrowick
