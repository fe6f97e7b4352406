/*
 * Publishes the figures of the UDP side, the router side and the single gateways as metric
 * families of a Registry. Each register function builds a list of families and adds it in one
 * call; the callbacks read the figures when a scrape runs, through references to the caller's
 * objects, so those objects have to outlive the registration. The per-gateway families share one
 * state object, which the first of them refreshes and the rest read, so their order in the list
 * matters. The label functions turn enum values into label text, which identifies a series:
 * changing one starts a new series.
 */
#include "ops/backend_metrics.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <unordered_set>

#include "backend/thethingsnetwork/counters.h"
#include "gateway/counters.h"

namespace ferrowick::ops {

namespace {

// Label values: packet types as the protocol names them, TX_ACK errors as
// the packet forwarder writes them, reasons in lower case with underscores
// (the gateway side's own, shared with its per-gateway view, are in
// gateway/counters.h).
std::string_view typeLabel(gateway::DatagramType t) {
  using T = gateway::DatagramType;
  // Without a default branch a compiler can warn when a new enumerator has no label. Count is
  // listed for that reason and, like a value outside the enum, ends at the empty string below.
  switch (t) {
    case T::PushData: return "PUSH_DATA";
    case T::PullData: return "PULL_DATA";
    case T::TXACK: return "TX_ACK";
    case T::Other: return "OTHER";
    case T::Count: break;
  }
  return "";
}

// Reasons a datagram was not handled. They label another family than the reasons of dropLabel,
// which are about frames and status messages for the router, so a word may appear in both.
std::string_view datagramDropLabel(gateway::DropReason r) {
  using R = gateway::DropReason;
  switch (r) {
    case R::Backlog: return "backlog";
    case R::FairShare: return "fair_share";
    case R::NewGatewayLimit: return "new_gateway_limit";
    case R::Malformed: return "malformed";
    case R::Count: break;
  }
  return "";
}

// Shared by the dropped uplinks and the dropped status messages, so a reason added here shows up
// in both families.
std::string_view dropLabel(thethingsnetwork::DropReason r) {
  using R = thethingsnetwork::DropReason;
  switch (r) {
    case R::RateLimit: return "rate_limit";
    case R::QueueFull: return "queue_full";
    case R::MaxGateways: return "max_gateways";
    case R::Closed: return "closed";
    case R::Count: break;
  }
  return "";
}

// Labels the refusals of messages that came from the router. Refusals on the UDP side have their
// own enum and text function and go into a family with udp in its name.
std::string_view refusalLabel(thethingsnetwork::DownlinkRefusal r) {
  using R = thethingsnetwork::DownlinkRefusal;
  switch (r) {
    case R::NotLoRaWAN: return "not_lorawan";
    case R::NoGatewayConfiguration: return "no_gateway_configuration";
    case R::InvalidDataRate: return "invalid_data_rate";
    case R::PayloadTooLong: return "payload_too_long";
    case R::InvalidPower: return "invalid_power";
    case R::ZeroFrequency: return "zero_frequency";
    case R::QueueFull: return "queue_full";
    case R::Count: break;
  }
  return "";
}

// Used together with stateLabel for the two labels of the router streams. The loop there counts
// from 0 up to Count, so the enumerators have to be contiguous with Count last.
std::string_view kindLabel(thethingsnetwork::StreamKind k) {
  using K = thethingsnetwork::StreamKind;
  switch (k) {
    case K::Uplink: return "uplink";
    case K::Status: return "status";
    case K::Downlink: return "downlink";
    case K::Count: break;
  }
  return "";
}

// The same rule on contiguous values holds here. Two states with the same text would give two
// samples with equal labels.
std::string_view stateLabel(thethingsnetwork::StreamGaugeState s) {
  using S = thethingsnetwork::StreamGaugeState;
  switch (s) {
    case S::Open: return "open";
    case S::Opening: return "opening";
    case S::Backoff: return "backoff";
    case S::Count: break;
  }
  return "";
}

// Anything other than OK counts as an error, so a further enumerator would fall under the same
// label without a warning.
std::string_view lookupLabel(thethingsnetwork::LookupResult r) {
  return r == thethingsnetwork::LookupResult::OK ? "ok" : "error";
}

// Divides as a double to keep the fraction: 1500000000 ns gives 1.5. Whole nanoseconds stay exact
// in a double up to 2^53, about 104 days; beyond that the last digits are rounded.
double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

// Gives Unix time as long as TimePoint counts from the Unix epoch, as the system clock does.
double unixSeconds(TimePoint t) { return seconds(t.time_since_epoch()); }

// The gateways that have series and this scrape's figures of each. The
// registry runs collectors one at a time, so its lock guards all of it; it
// collects a registration's families in their order within one pass, so the
// first family reads the views and the others show the same reading.
// Locks nest in this order: the registry's, the source's (shared), then the
// sides' own while they copy their views.
class PerGateway {
 public:
  // One gateway's figures, already in the units and the type that samples take. The name is both
  // the label value and the sort key.
  struct Row {
    std::string gateway;
    double uplinks = 0;
    double uplinkAirtime = 0;
    double downlinkAirtime = 0;
    double lastSeen = 0;
  };

  // Keeps a reference to the source, which must therefore live as long as this object.
  PerGateway(const GatewaySource& source, size_t limit) : source_(source), limit_(limit) {}

  // Works in four steps: copy the views, forget gateways that are gone, give free places to
  // waiting ones, and rebuild the rows. A gateway that has a place keeps it for as long as it
  // stays in the views, so its series do not come and go as others appear.
  void Read() {
    // The views are copied inside the callback, so all the work after it runs without the source's
    // lock. The result of With is ignored because an empty list is a good enough answer.
    std::vector<gw::GatewayView> views;  // none while nothing is attached
    (void)source_.With([&](gw::GatewayViews& v) { views = v.All(); });
    std::unordered_set<lorawan::EUI64> known;
    known.reserve(views.size());
    for (const auto& v : views) known.insert(v.Gateway.MAC);
    // Gives up the places of gateways no longer in the views. An empty reading clears them all,
    // and the places are then handed out anew at a later scrape.
    std::erase_if(kept_, [&](const lorawan::EUI64& mac) { return !known.contains(mac); });

    // Places that came free go to the longest known first; the EUI breaks
    // ties, so that the choice does not follow the views' order.
    std::vector<const gw::GatewayUDPView*> waiting;
    // The pointers lead into views, which is not changed again in this call, so they stay valid to
    // the end.
    for (const auto& v : views)
      if (!kept_.contains(v.Gateway.MAC)) waiting.push_back(&v.Gateway);
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping below zero. With
    // a limit of 3 and 2 kept, there is room for 1.
    size_t room = limit_ - std::min(limit_, kept_.size());
    auto older = [](const gw::GatewayUDPView* a, const gw::GatewayUDPView* b) {
      return std::tie(a->FirstSeen, a->MAC.bytes) < std::tie(b->FirstSeen, b->MAC.bytes);
    };
    // Moves the longest known to the front without sorting the rest. With 5 waiting and room for
    // 2, the two oldest end up in positions 0 and 1, in either order, which is enough for
    // inserting them in a set. When all of them fit, no choice is needed and this is skipped; the
    // condition also keeps the middle iterator in front of the end.
    if (waiting.size() > room) {
      std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(room), waiting.end(), older);
    }
    for (size_t i = 0; i < std::min(room, waiting.size()); i++) kept_.insert(waiting[i]->MAC);
    // Those that got no place: 5 waiting with room for 2 leaves 3.
    omitted_ = waiting.size() - std::min(room, waiting.size());

    // The rows are built anew each time, so no figure of a gateway that lost its place remains.
    rows_.clear();
    for (const auto& v : views) {
      const gw::GatewayUDPView& g = v.Gateway;
      if (!kept_.contains(g.MAC)) continue;
      // The time the gateway was first seen stands in until a PUSH_DATA or PULL_DATA time exists,
      // so the gauge has a value from the start; after that the latest of the three wins.
      TimePoint last = g.FirstSeen;
      if (g.LastPushData) last = std::max(last, *g.LastPushData);
      if (g.LastPullData) last = std::max(last, *g.LastPullData);
      rows_.push_back({g.MAC.String(), static_cast<double>(g.UplinksReceived), seconds(g.UplinkAirtime.Total),
                       seconds(g.DownlinkAirtime.Total), unixSeconds(last)});
    }
    // Sorting by the text of the EUI keeps the order of the samples the same from scrape to
    // scrape, whatever order the views come in.
    std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.gateway < b.gateway; });
  }

  // The reference shows the last Read and its contents change with the next one, so it should be
  // used within the same pass.
  const std::vector<Row>& Rows() const { return rows_; }
  size_t Omitted() const { return omitted_; }

 private:
  const GatewaySource& source_;
  // Zero never gets here, since RegisterPerGatewayMetrics returns before it makes the object.
  const size_t limit_;
  // Carried over from one Read to the next, which is what lets gateways hold on to their places;
  // the rows and the omitted count are worked out afresh.
  std::unordered_set<lorawan::EUI64> kept_;  // at most limit_
  std::vector<Row> rows_;
  size_t omitted_ = 0;
};

}  // namespace

// The callbacks written out below capture the counters by reference and read them at the scrape,
// so the counters must outlive the returned registration.
Registry::Registration RegisterGatewayMetrics(Registry& registry, const gateway::Counters& c) {
  std::vector<Family> f;
  f.push_back(VecFamily("ferrowick_udp_datagrams_received_total", "UDP datagrams received, by packet type.",
                        MetricType::Counter, "type", c.datagramsReceived, &typeLabel));
  f.push_back(VecFamily("ferrowick_udp_datagrams_dropped_total",
                        "UDP datagrams not handled, by reason (backlog: left unacknowledged for lack of room).",
                        MetricType::Counter, "reason", c.datagramsDropped, &datagramDropLabel));
  f.push_back(CounterFamily("ferrowick_uplinks_received_total", "Frames received with a good CRC.",
                            c.framesReceived));
  // RegisterTTNMetrics uses the same family name, help text and type for its own reasons. The
  // three have to stay equal in both places, and the reasons must not overlap: crc and invalid
  // here, the texts of dropLabel there. Otherwise two samples would have the same name and labels.
  f.push_back(Family{"ferrowick_uplinks_dropped_total", "Frames not sent on to the router, by reason.",
                     MetricType::Counter, [&c](SampleSink& s) {
                       s.Sample({{"reason", "crc"}}, static_cast<double>(c.framesCRCDropped.Value()));
                       s.Sample({{"reason", "invalid"}}, static_cast<double>(c.framesRefused.Value()));
                     }});
  f.push_back(CounterFamily("ferrowick_stats_received_total", "Gateway statistics objects received.",
                            c.statsReceived));
  f.push_back(CounterFamily("ferrowick_downlinks_sent_total", "PULL_RESP datagrams sent to gateways.",
                            c.downlinksSent));
  // Kept apart by name from ferrowick_downlinks_refused_total, which counts what the router side
  // turned away with other reasons.
  f.push_back(VecFamily("ferrowick_udp_downlinks_refused_total", "Downlinks refused before they went out, by reason.",
                        MetricType::Counter, "reason", c.downlinksRefused, &gateway::DownlinkRefusalText));
  f.push_back(VecFamily("ferrowick_tx_acks_total", "TX_ACKs received, by the error they report.",
                        MetricType::Counter, "error", c.txACKs, &gateway::TXACKErrorText));
  // The counters hold whole nanoseconds and are divided at the scrape, so no rounding adds up in
  // them: 61696000 ns shows as 0.061696.
  f.push_back(Family{"ferrowick_airtime_seconds_total",
                     "Time on air of the frames handed on (uplink) and the downlinks sent, by direction.",
                     MetricType::Counter, [&c](SampleSink& s) {
                       s.Sample({{"direction", "uplink"}}, static_cast<double>(c.uplinkAirtimeNanos.Value()) / 1e9);
                       s.Sample({{"direction", "downlink"}},
                                static_cast<double>(c.downlinkAirtimeNanos.Value()) / 1e9);
                     }});
  // A gauge, since the number goes down again when gateways are forgotten.
  f.push_back(GaugeFamily("ferrowick_udp_gateways", "Gateway identifiers known to the UDP side now.",
                          c.knownGateways));
  f.push_back(CounterFamily("ferrowick_log_lines_summarised_total",
                            "Lines caused by gateways counted into a summary line instead of written.",
                            c.peerLinesFolded));
  f.push_back(CounterFamily("ferrowick_log_sources_evicted_total",
                            "Sources whose log summary state was let go of to make room for another.",
                            c.peerSourcesEvicted));
  return registry.Add(std::move(f));
}

// The router side's counters are read under the same lifetime rule as those of the gateway side.
Registry::Registration RegisterTTNMetrics(Registry& registry, const thethingsnetwork::Counters& c) {
  std::vector<Family> f;
  f.push_back(CounterFamily("ferrowick_uplinks_forwarded_total",
                            "Frames written on a router connection that was still up afterwards.",
                            c.uplinksForwarded));
  // Counts writes, not distinct frames. By these help texts, a frame that is written, loses its
  // call and is written again adds two here and one to the repeated family, so this total can
  // exceed the number of frames.
  f.push_back(CounterFamily("ferrowick_uplinks_written_total",
                            "Frames written to the router, repeats included, arrived or not.",
                            c.uplinksWritten));
  f.push_back(CounterFamily("ferrowick_uplinks_repeated_total",
                            "Frames written again after the router call they went out on failed.",
                            c.uplinksRepeated));
  f.push_back(CounterFamily("ferrowick_uplinks_unconfirmed_total",
                            "Frames written on a router call that failed, let go of unconfirmed; a copy may have arrived.",
                            c.uplinksUnconfirmed));
  // The second half of the family that RegisterGatewayMetrics also fills; see the rule on reasons
  // there.
  f.push_back(VecFamily("ferrowick_uplinks_dropped_total", "Frames not sent on to the router, by reason.",
                        MetricType::Counter, "reason", c.uplinksDropped, &dropLabel));
  f.push_back(CounterFamily("ferrowick_status_forwarded_total",
                            "Gateway status messages written on a router connection that was still up afterwards.",
                            c.statusForwarded));
  f.push_back(CounterFamily("ferrowick_status_repeated_total",
                            "Gateway status messages written again after their router call failed.",
                            c.statusRepeated));
  f.push_back(CounterFamily("ferrowick_status_unconfirmed_total",
                            "Gateway status messages written on a failed router call, let go of unconfirmed; a copy may have arrived.",
                            c.statusUnconfirmed));
  f.push_back(VecFamily("ferrowick_status_dropped_total", "Gateway status messages not sent, by reason.",
                        MetricType::Counter, "reason", c.statusDropped, &dropLabel));
  f.push_back(CounterFamily("ferrowick_downlinks_received_total", "Downlink messages received from the router.",
                            c.downlinksReceived));
  // What is let go of at shutdown has families of its own, not a further reason among the drops.
  f.push_back(CounterFamily("ferrowick_uplinks_discarded_at_shutdown_total",
                            "Frames still held for the router when the shutdown grace ran out.",
                            c.uplinksDiscarded));
  f.push_back(CounterFamily("ferrowick_status_discarded_at_shutdown_total",
                            "Gateway status messages still held for the router when the shutdown grace ran out.",
                            c.statusDiscarded));
  f.push_back(CounterFamily("ferrowick_downlinks_discarded_at_shutdown_total",
                            "Downlinks not taken by the gateway side when the shutdown grace ran out.",
                            c.downlinksDiscarded));
  f.push_back(VecFamily("ferrowick_downlinks_refused_total",
                        "Downlink messages from the router not handed to a gateway, by reason.",
                        MetricType::Counter, "reason", c.downlinksRefused, &refusalLabel));
  f.push_back(GaugeFamily("ferrowick_gateways", "Gateways with a router session now.", c.sessions));
  f.push_back(GaugeFamily("ferrowick_gateways_subscribed", "Gateways with a downlink subscription now.",
                          c.subscribedGateways));
  // Written out by hand because it has two labels, where the VecFamily calls here pass one.
  f.push_back(Family{"ferrowick_router_streams", "Router streams now, by kind and state.", MetricType::Gauge,
                     [&c](SampleSink& s) {
                       using K = thethingsnetwork::StreamKind;
                       using S = thethingsnetwork::StreamGaugeState;
                       // Shows each pair of kind and state, zeros included, so a series does not
                       // vanish when its last stream closes. With the three kinds and three states
                       // named above that makes nine samples.
                       for (size_t k = 0; k < static_cast<size_t>(K::Count); k++) {
                         for (size_t st = 0; st < static_cast<size_t>(S::Count); st++) {
                           s.Sample({{"kind", kindLabel(K(k))}, {"state", stateLabel(S(st))}},
                                    static_cast<double>(c.streams[K(k)][S(st)].Value()));
                         }
                       }
                     }});
  f.push_back(CounterFamily("ferrowick_router_reconnects_total", "Router stream attempts after a failure.",
                            c.routerReconnects));
  f.push_back(VecFamily("ferrowick_account_lookups_total", "Account server lookups, by result.",
                        MetricType::Counter, "result", c.accountLookups, &lookupLabel));
  return registry.Add(std::move(f));
}

// A limit of 0 turns the per-gateway families off: nothing is registered, the count of gateways
// without series included, and the caller gets an empty registration. The source is held by
// reference and must outlive the registration.
Registry::Registration RegisterPerGatewayMetrics(Registry& registry, const GatewaySource& source, size_t limit) {
  if (limit == 0) return {};
  // Each of the four callbacks holds a share of the state, so it lives until the last of them is
  // gone.
  auto state = std::make_shared<PerGateway>(source, limit);
  std::vector<Family> f;
  f.push_back(Family{"ferrowick_gateway_uplinks_received_total", "Frames with a good CRC received, per gateway.",
                     MetricType::Counter, [state](SampleSink& s) {
                       // The one place that refreshes the state. If this family were moved behind
                       // another, that other one would show the rows of the scrape before.
                       state->Read();
                       for (const auto& r : state->Rows()) s.Sample({{"gateway", r.gateway}}, r.uplinks);
                     }});
  f.push_back(Family{"ferrowick_gateway_airtime_seconds_total",
                     "Time on air of a gateway's frames handed on (uplink) and downlinks sent, by direction.",
                     MetricType::Counter, [state](SampleSink& s) {
                       // Uses the rows just read by the first family, so airtime and uplink count
                       // of a gateway belong to the same reading.
                       for (const auto& r : state->Rows()) {
                         s.Sample({{"gateway", r.gateway}, {"direction", "uplink"}}, r.uplinkAirtime);
                         s.Sample({{"gateway", r.gateway}, {"direction", "downlink"}}, r.downlinkAirtime);
                       }
                     }});
  f.push_back(Family{"ferrowick_gateway_last_seen_timestamp_seconds",
                     "Wall time of the gateway's last PUSH_DATA or PULL_DATA, in seconds since the epoch.",
                     MetricType::Gauge, [state](SampleSink& s) {
                       for (const auto& r : state->Rows()) s.Sample({{"gateway", r.gateway}}, r.lastSeen);
                     }});
  // Tells how many gateways the limit leaves out: with a limit of 100 and 130 known, it shows 30.
  // A value above 0 means that sums over the per-gateway series fall short of the whole.
  f.push_back(Family{"ferrowick_gateways_without_series",
                     "Gateways known to the UDP side that have no per-gateway series, over --metrics-gateways.",
                     MetricType::Gauge,
                     [state](SampleSink& s) { s.Sample(static_cast<double>(state->Omitted())); }});
  return registry.Add(std::move(f));
}

}  // namespace ferrowick::ops
