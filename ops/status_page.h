#pragma once

// GET /: the bridge's status page, drawn by the bridge itself. One HTML
// document with its style inline and no script: the bridge's totals, then
// the gateways in a table ordered by last seen (the column's link reverses
// the order, drawn anew by the bridge), each with a sparkline of its
// uplinks per minute in inline SVG. Everything a gateway or router sent is
// HTML-escaped; bytes that are not UTF-8 become U+FFFD.
//
// Pure: views and metric samples in, text out.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/gw/gateway_view.h"
#include "common/clock.h"
#include "ops/registry.h"

namespace ferrowick::ops {

// The policy the page's response carries: nothing but its own inline style
// and images, so that nothing a gateway sent could run even if escaping
// failed.
inline constexpr const char* StatusPageSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action "
    "'none'";

// A page shows at most this many gateways, the most recent (or, oldest
// first, the longest silent); the others are counted below the table and
// all are in /gateways.
inline constexpr size_t StatusPageRows = 500;

enum class PageOrder { LastSeenNewestFirst, LastSeenOldestFirst };

// The order a request asks for: "?order=asc" oldest first, anything else
// newest first.
PageOrder PageOrderFromQuery(std::string_view order);

// The page. `views` are reordered in place. `metrics` are the registry's
// samples, for the totals; `now` is the wall time the page is drawn at.
std::string StatusPage(std::vector<gw::GatewayView>& views, const std::vector<SampleValue>& metrics,
                       PageOrder order, TimePoint now);

// Appends `s` escaped for HTML text and quoted attribute values.
void AppendHTMLText(std::string& out, std::string_view s);

// An inline SVG polyline of `values` (oldest first), `width` by `height`
// pixels, labelled with its highest value.
std::string Sparkline(std::span<const uint32_t> values, int width = 120, int height = 24);

}  // namespace ferrowick::ops
