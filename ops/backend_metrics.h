#pragma once

// The backends' counters under the names operators query. The exposition
// owns the names and label values; the backends only count. No family has a
// per-gateway label: 10,000 gateways would make 10,000 series each.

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

}  // namespace ferrowick::ops
