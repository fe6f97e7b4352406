#pragma once

// The backends' counters under the names operators query. The exposition
// owns the names and label values; the backends only count. The bridge-wide
// families have no per-gateway label; the per-gateway ones are read from the
// operator's view of the gateways, for a bounded number of them.

#include <cstddef>

#include "ops/gateway_source.h"
#include "ops/registry.h"

namespace ferrowick::gateway {
struct Counters;
}
namespace ferrowick::thethingsnetwork {
struct Counters;
}

namespace ferrowick::ops {

// ferrowick_udp_datagrams_received_total{type}, ferrowick_udp_datagrams_dropped_total{reason},
// ferrowick_uplinks_received_total, ferrowick_uplinks_dropped_total{reason="crc"},
// ferrowick_stats_received_total, ferrowick_downlinks_sent_total, ferrowick_tx_acks_total{error},
// ferrowick_airtime_seconds_total{direction}, ferrowick_udp_gateways. `c` must outlive the registration.
[[nodiscard]] Registry::Registration RegisterGatewayMetrics(Registry& registry, const gateway::Counters& c);

// ferrowick_uplinks_forwarded_total, ferrowick_uplinks_dropped_total{reason}, ferrowick_status_forwarded_total,
// ferrowick_status_dropped_total{reason}, ferrowick_downlinks_received_total,
// ferrowick_downlinks_refused_total{reason}, ferrowick_gateways, ferrowick_gateways_subscribed,
// ferrowick_router_streams{kind,state}, ferrowick_router_reconnects_total,
// ferrowick_account_lookups_total{result}. `c` must outlive the registration.
[[nodiscard]] Registry::Registration RegisterTTNMetrics(Registry& registry, const thethingsnetwork::Counters& c);

// Per gateway, labelled gateway="<EUI in lower-case hex>", read from the
// views attached to `source` at each scrape:
// ferrowick_gateway_uplinks_received_total, ferrowick_gateway_airtime_seconds_total{direction},
// ferrowick_gateway_last_seen_timestamp_seconds (wall time of its last PUSH_DATA or PULL_DATA);
// and ferrowick_gateways_without_series, the gateways known but left out.
// At most `limit` gateways get series: each keeps them for as long as the
// gateway side knows it, and a place that comes free goes to the gateway
// first seen among those waiting, so that no series comes and goes between
// scrapes while its gateway is known. None while no views are attached.
// `limit` 0 registers nothing. `source` must outlive the registration.
[[nodiscard]] Registry::Registration RegisterPerGatewayMetrics(Registry& registry, const GatewaySource& source,
                                                               size_t limit);

}  // namespace ferrowick::ops
