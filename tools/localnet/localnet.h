#pragma once

// A local stand-in for the TTN discovery server, router and account server,
// for development, tests, demos and benchmarks. The router and discovery
// server speak plaintext gRPC, the account server plain HTTP/1.1; all three
// are meant for loopback. No thread per stream: the router's Uplink streams
// are served by 32 completion queues with a thread each, everything else by
// gRPC's.
//
// Everything it receives is reported as one JSON object per line through
// Config::out, in this order of keys:
//   {"event":"ready","router":ADDR,"discovery":ADDR,"account":ADDR}
//   {"event":"discovery","metadata":{...},"request":{...}}
//   {"event":"uplink"|"status","id":ID,"token":TOKEN,"message":{...}}
//   {"event":"subscribe"|"unsubscribe","id":ID,"token":TOKEN}
//   {"event":"refused","stream":"uplink"|"status"|"subscribe","id":ID,"token":TOKEN}
//   {"event":"uplink_end","id":ID,"token":TOKEN,"messages":N}
//   {"event":"account","path":PATH,"auth":"none"|"key"|"bearer"|"basic",
//    "principal":WHO}
// Messages are in protobuf's JSON form with the original field names. No
// event carries a credential: TOKEN (and a "token" in the discovery
// metadata) is TokenPrint of the token presented, and the account event's
// WHO is the client ID of basic authorisation, the ID of the known gateway
// whose token (bearer) or key it is, "unknown" for another one, or empty
// without authorisation.
// uplink_end is left out with Config::countOnly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tools/localnet/account_server.h"

namespace ferrowick::localnet {

// What the event lines show of a token: enough to tell which one a stream
// presented, never the token itself ("sha256:" and the first 16 hex digits of
// its SHA-256; an empty token stays empty).
std::string TokenPrint(std::string_view token);

// A gateway the stand-in knows. A stream that presents this ID with another
// token is refused (UNAUTHENTICATED); IDs it does not know are accepted with
// any token. The account server answers only for known gateways (else 404).
struct Gateway {
  std::string id = "";
  std::string token = "";
  std::string key = "";  // the access key it is looked up with
  // The account server's whole reply, verbatim, in place of one built from
  // the fields below (for replies a well-behaved server would not send).
  std::optional<std::string> accountReply = std::nullopt;
  std::optional<std::string> accessToken = std::nullopt;  // reply's token.access_token
  std::optional<double> latitude = std::nullopt;
  std::optional<double> longitude = std::nullopt;
  std::optional<double> altitude = std::nullopt;
  std::optional<std::string> brand = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> description = std::nullopt;
};

// Parses "id=ID,token=T,key=K,access-token=A,lat=F,lng=F,alt=F,brand=B,model=M,
// description=D" (every key but id optional; values cannot hold commas).
Result<Gateway> ParseGateway(std::string_view text);

struct Config {
  std::string router = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string discovery = "127.0.0.1:0";
  std::string account = "127.0.0.1:0";
  std::string routerID = "dev";  // a discovery lookup of another ID fails
  std::vector<Gateway> gateways;
  // Answer every uplink with a downlink on the gateway's Subscribe streams
  // (held until the gateway subscribes, a few per gateway).
  bool echoDownlink = false;
  // Count uplink and status messages (Received) instead of reporting each:
  // for load, where one JSON line per message would be the bottleneck.
  bool countOnly = false;
  // Slow, silent or failing answers of the account server.
  AccountBehaviour accountBehaviour;
  // The account server answers for any gateway ID (a record without token
  // or location), not only the known ones: for load.
  bool accountKnowsAll = false;
  // How long Shutdown lets open calls end by themselves before cancelling.
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(2);
  // The router's floor for a client's keepalive pings while it sends
  // nothing; 0 keeps gRPC's default (5 minutes). Closer pings end the
  // connection with GOAWAY "too_many_pings".
  std::chrono::milliseconds routerPingFloor{0};
  // Receives every output line (without the newline), from any thread, one
  // call at a time.
  std::function<void(const std::string&)> out;
};

class Localnet {
 public:
  // Binds and starts all three services, then emits the ready line.
  static Result<std::unique_ptr<Localnet>> Start(Config config);
  ~Localnet();

  const std::string& RouterAddr() const;
  const std::string& DiscoveryAddr() const;
  const std::string& AccountAddr() const;

  struct Counts {
    uint64_t uplinks = 0;
    uint64_t statuses = 0;
    uint64_t uplinkStreams = 0;  // uplink streams that brought at least one message
  };
  // Messages received so far on uplink and status streams.
  Counts Received() const;

  // Handles one input line {"id": gateway ID, "message": a
  // router.DownlinkMessage in JSON}: sends the message on every open
  // Subscribe stream of that gateway. Returns the number of streams it went
  // to, or an error for a malformed line.
  Result<size_t> HandleInputLine(std::string_view line);

  // Stops all services; open streams are cancelled. Idempotent.
  void Shutdown();

  struct Impl;

 private:
  explicit Localnet(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrowick::localnet
