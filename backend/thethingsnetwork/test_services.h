#pragma once

// The seam between the backend's tests and the TTN services they run
// against: a router, a discovery server and an account server on loopback
// that report what they receive as JSON event lines (the event names and
// keys are those of ferrowick-localnet, which stands behind this seam and
// is linked in by the build; the tests never include it).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ferrowick::thethingsnetwork::testing_support {

// A gateway the services know. A stream that presents its ID with another
// token is refused; the account server answers only for known gateways.
struct KnownGateway {
  std::string id = "";
  std::string token = "";
  std::string key = "";  // the access key it is looked up with
  std::optional<std::string> accessToken = std::nullopt;  // the reply's token.access_token
  std::optional<double> latitude = std::nullopt;
  std::optional<double> longitude = std::nullopt;
  std::optional<double> altitude = std::nullopt;
  std::optional<std::string> brand = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> description = std::nullopt;
};

// How the account server misbehaves.
struct AccountBehaviour {
  std::chrono::milliseconds delay{0};  // every answer waits this long
  bool neverAnswer = false;
  int failStatus = 0;  // not 0: every answer has this HTTP status
};

struct ServicesConfig {
  std::string router = "127.0.0.1:0";  // port 0: any free one
  std::vector<KnownGateway> gateways;
  AccountBehaviour accountBehaviour;
  // How long a shutdown lets open calls end by themselves.
  std::chrono::milliseconds shutdownGrace{0};
  // The router's floor for keepalive pings; 0: gRPC's default.
  std::chrono::milliseconds routerPingFloor{0};
  // Receives every event line, from any thread, one call at a time.
  std::function<void(const std::string&)> out;
};

class Services {
 public:
  virtual ~Services() = default;  // stops every service
  virtual const std::string& RouterAddr() const = 0;
  virtual const std::string& DiscoveryAddr() const = 0;
  virtual const std::string& AccountAddr() const = 0;
  // {"id": gateway ID, "message": a router.DownlinkMessage in JSON}: sent on
  // every open subscription of that gateway; returns how many.
  virtual Result<size_t> HandleInputLine(std::string_view line) = 0;
  // Stops every service, open streams cancelled; idempotent.
  virtual void Shutdown() = 0;
};

Result<std::unique_ptr<Services>> StartServices(ServicesConfig config);

// What the event lines show of a token (they never carry one): compare a
// line's "token" with TokenPrint of the token expected.
std::string TokenPrint(std::string_view token);

// An account server alone, answering through `handler`.
struct AccountReply {
  int status = 200;
  std::string body;
};
using AccountHandler = std::function<AccountReply(
    const std::string& method, const std::string& path, const std::string& authorization)>;

class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual const std::string& Addr() const = 0;
};

Result<std::unique_ptr<AccountService>> StartAccountService(AccountBehaviour behaviour,
                                                            AccountHandler handler);

}  // namespace ferrowick::thethingsnetwork::testing_support
