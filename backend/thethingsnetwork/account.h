#pragma once

// A gateway's registration on the TTN account server, as the bridge reads
// it, and its decoder. The lookups themselves are in account_lookups.h.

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
// treated as absent. Errors: "account server: reply is not a JSON object";
// "account server: %s out of range" for an altitude outside the 32-bit
// integers, a latitude outside ±90 or a longitude outside ±180 (such a
// value is refused, not cast).
Result<AccountGateway> DecodeAccountGateway(std::string_view json);

}  // namespace ferrowick::thethingsnetwork
