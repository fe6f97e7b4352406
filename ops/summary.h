#pragma once

// The few figures an operator reads first, taken from the registry by
// metric name: for the periodic summary in the log and the service
// manager's STATUS= line.

#include <map>
#include <string>
#include <vector>

#include "common/clock.h"
#include "ops/registry.h"

namespace ferrowick::ops {

struct Figures {
  double gateways = 0;
  double uplinksForwarded = 0;
  std::map<std::string, double> uplinksDropped;    // by reason
  double downlinksSent = 0;
  std::map<std::string, double> downlinksRefused;  // by reason
  std::map<std::string, double> txAckErrors;       // by error; "NONE" is not an error
};

// Picks ferrowick_gateways, ferrowick_uplinks_forwarded_total,
// ferrowick_uplinks_dropped_total, ferrowick_downlinks_sent_total,
// ferrowick_downlinks_refused_total and ferrowick_tx_acks_total out of the
// samples; absent families count 0.
Figures ReadFigures(const std::vector<SampleValue>& samples);

// "gateways 3, uplinks forwarded 1234".
std::string StatusText(const Figures& f);

// Logs at info what happened between `before` and `now`, over `interval`:
// "summary" with gateways (now), interval, uplinks_forwarded,
// uplinks_dropped, downlinks_sent, downlinks_refused, tx_ack_errors, and for
// each of the last three kinds that had any, a text of its reasons
// (uplinks_dropped_by="crc=2 rate_limit=3").
void LogSummary(const Figures& before, const Figures& now, Duration interval);

}  // namespace ferrowick::ops
