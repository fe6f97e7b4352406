#pragma once

// The client of the TTN account server: looks up a gateway's registration
// with GET <server>/api/v2/gateways/<id> and decodes the JSON reply.
//
// https:// is the normal base address; http:// is accepted as well, for the
// local stand-in used in development and tests. Redirects are not followed,
// so the authorisation header never reaches another host.
//
// All member functions are thread-safe; FindGateway blocks on the network
// (bounded by a connect and a total time-out) and must not be called under
// a lock that the packet path needs.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ferrowick::thethingsnetwork {

// The parts of an account-server gateway record that the bridge reads. Each
// optional is empty when the reply did not carry the key.
struct AccountGateway {
  struct Position {
    double Latitude = 0;
    double Longitude = 0;
  };
  std::optional<std::string> AccessToken;  // token.access_token
  std::optional<Position> Location;        // location.lat, location.lng
  double Altitude = 0;                     // altitude, metres
  std::optional<std::string> Brand;        // attributes.brand
  std::optional<std::string> Model;        // attributes.model
  std::optional<std::string> Description;  // attributes.description
};

// Decodes an account-server gateway record. Keys of the wrong JSON kind are
// treated as absent. Fails only on text that is not a JSON object.
Result<AccountGateway> DecodeAccountGateway(std::string_view json);

class AccountClient {
 public:
  // `server` is the base address, e.g. "https://account.thethingsnetwork.org".
  // `rootCAs` (PEM) is what https servers are verified against.
  AccountClient(std::string server, std::string rootCAs);

  // The authorisation of every later lookup; each replaces the previous one.
  // The credentials are kept in memory only and never logged.
  void SetBasicAuth(std::string_view clientID, std::string_view clientSecret);
  void SetAccessKey(std::string_view key);  // "Authorization: key <key>"
  void SetToken(std::string_view token);    // "Authorization: Bearer <token>"

  // Looks the gateway up. Errors: transport failures (libcurl's text), a
  // status other than 200 ("account server: GET %s: HTTP status %d" with the
  // path), or a reply that is not a JSON object.
  Result<AccountGateway> FindGateway(std::string_view gatewayID);

  const std::string& Server() const { return server_; }

 private:
  enum class Auth { None, Basic, Key, Bearer };

  const std::string server_;
  const std::string rootCAs_;
  std::mutex mu_;
  Auth auth_ = Auth::None;  // guarded by mu_
  std::string user_;        // guarded by mu_
  std::string secret_;      // guarded by mu_ (key, token or password)
};

}  // namespace ferrowick::thethingsnetwork
