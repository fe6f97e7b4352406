#include "backend/thethingsnetwork/account.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace ferrowick::thethingsnetwork {

namespace {

std::optional<std::string> textAt(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Error errOutOfRange(const char* what) {
  return Error::WithDetail("account server: %s out of range", what);
}

}  // namespace

Result<AccountGateway> DecodeAccountGateway(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Unexpected(Error::New("account server: reply is not a JSON object"));
  }
  AccountGateway gw;
  if (auto t = doc.find("token"); t != doc.end() && t->is_object()) {
    gw.AccessToken = textAt(*t, "access_token");
    // An access-token object without its text still counts as a token: the
    // empty one.
    if (!gw.AccessToken) gw.AccessToken = std::string();
  }
  // Each number is checked before anything casts it: the status message
  // carries the altitude as a 32-bit integer, and a double outside that
  // range has no defined conversion.
  auto inRange = [](double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; };
  if (auto l = doc.find("location"); l != doc.end() && l->is_object()) {
    AccountGateway::Position loc;
    if (auto v = l->find("lat"); v != l->end() && v->is_number()) loc.Latitude = v->get<double>();
    if (auto v = l->find("lng"); v != l->end() && v->is_number()) loc.Longitude = v->get<double>();
    if (!inRange(loc.Latitude, 90)) return Unexpected(errOutOfRange("latitude"));
    if (!inRange(loc.Longitude, 180)) return Unexpected(errOutOfRange("longitude"));
    gw.Location = loc;
  }
  if (auto a = doc.find("altitude"); a != doc.end() && a->is_number()) {
    double alt = a->get<double>();
    if (!std::isfinite(alt) || alt < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        alt >= static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0) {
      return Unexpected(errOutOfRange("altitude"));
    }
    gw.Altitude = alt;
  }
  if (auto a = doc.find("attributes"); a != doc.end() && a->is_object()) {
    gw.Brand = textAt(*a, "brand");
    gw.Model = textAt(*a, "model");
    gw.Description = textAt(*a, "description");
  }
  return gw;
}

}  // namespace ferrowick::thethingsnetwork
