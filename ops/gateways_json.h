#pragma once

// GET /gateways: the operator's per-gateway view as JSON, one object per
// gateway. Pure: views in, text out.
//
// Every text a gateway or router sent is escaped (quotes, backslashes,
// control characters, and '<', '>', '&' so that no client can take the body
// for markup); bytes that are not UTF-8 become U+FFFD. Times are RFC 3339
// in UTC with milliseconds, absent ones null; airtime in seconds.

#include <span>
#include <string>
#include <string_view>

#include "api/gw/gateway_view.h"
#include "common/json_string.h"

namespace ferrowick::ops {

// A JSON array of GatewayJSON objects, in the order given.
std::string GatewaysJSON(std::span<const gw::GatewayView> views);

// One gateway's object.
std::string GatewayJSON(const gw::GatewayView& view);

// `t` as "2027-01-04T15:26:27.123Z".
std::string RFC3339(TimePoint t);

// Appends `s` as a JSON string, quotes included, escaped as above.
inline void AppendJSONString(std::string& out, std::string_view s) {
  ::ferrowick::AppendJSONString(out, s, JSONStringForm::MarkupSafe);
}

}  // namespace ferrowick::ops
