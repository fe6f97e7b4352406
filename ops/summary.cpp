/*
 * Reduces a registry snapshot to a few totals and puts them into words. ReadFigures picks samples
 * by family name and adds them up, StatusText gives the current totals in one line, and LogSummary
 * logs the growth between two sets of figures. Since the counters are running totals, the caller
 * has to keep the earlier Figures to compare with.
 */
#include "ops/summary.h"

#include <cstdint>
#include <deque>

#include "common/log.h"

namespace ferrowick::ops {

namespace {

// Gives an empty string when the sample has no such label.
std::string labelOf(const SampleValue& s, std::string_view name) {
  for (const auto& [k, v] : s.labels)
    if (k == name) return v;
  return {};
}

double sum(const std::map<std::string, double>& m) {
  double t = 0;
  for (const auto& [k, v] : m) t += v;
  return t;
}

// A total that fell, as when a module's counters start again from 0, counts as no growth: 9 before
// and 5 now gives 0. The test also keeps a negative difference away from the unsigned cast, which
// would be undefined.
uint64_t delta(double now, double before) { return now > before ? static_cast<uint64_t>(now - before) : 0; }

}  // namespace

// Samples are added and not assigned, because one family may yield several: two with reason crc,
// of 2 and 3, make uplinksDropped["crc"] 5.
Figures ReadFigures(const std::vector<SampleValue>& samples) {
  Figures f;
  for (const SampleValue& s : samples) {
    if (s.family == "ferrowick_gateways") {
      f.gateways += s.value;
    } else if (s.family == "ferrowick_uplinks_forwarded_total") {
      f.uplinksForwarded += s.value;
    } else if (s.family == "ferrowick_uplinks_dropped_total") {
      f.uplinksDropped[labelOf(s, "reason")] += s.value;
    } else if (s.family == "ferrowick_downlinks_sent_total") {
      f.downlinksSent += s.value;
    } else if (s.family == "ferrowick_downlinks_refused_total") {
      f.downlinksRefused[labelOf(s, "reason")] += s.value;
    } else if (s.family == "ferrowick_tx_acks_total") {
      std::string e = labelOf(s, "error");
      if (e != "NONE") f.txAckErrors[e] += s.value;
    }
  }
  return f;
}

// The casts to integers matter, as std::to_string would print a double 3 as "3.000000".
std::string StatusText(const Figures& f) {
  return "gateways " + std::to_string(static_cast<int64_t>(f.gateways)) + ", uplinks forwarded " +
         std::to_string(static_cast<uint64_t>(f.uplinksForwarded));
}

void LogSummary(const Figures& before, const Figures& now, Duration interval) {
  // Leaves before any text is built when the line would not be logged.
  if (!log::Enabled(log::Level::Info)) return;
  // A line holds a handful of fields: the reasons of each kind go into one
  // text ("crc=2 rate_limit=3"), left out when nothing was dropped.
  std::deque<std::string> texts;
  std::vector<log::Field> fields;
  auto count = [&](std::string_view key, uint64_t v) { fields.push_back({key, log::Value(v)}); };
  auto reasons = [&](std::string_view key, const std::map<std::string, double>& b,
                     const std::map<std::string, double>& n) {
    std::string text;
    for (const auto& [reason, v] : n) {
      auto it = b.find(reason);
      // A reason missing from the earlier figures counts from 0. With crc=3 before and crc=5,
      // rate_limit=3 now, the text is "crc=2 rate_limit=3".
      uint64_t d = delta(v, it == b.end() ? 0 : it->second);
      if (d == 0) continue;
      if (!text.empty()) text += ' ';
      text += reason + "=" + std::to_string(d);
    }
    if (text.empty()) return;
    // Adding to the end of a deque leaves earlier strings where they are, so references to them
    // stay valid until the function returns.
    texts.push_back(std::move(text));
    fields.push_back({key, log::Value(texts.back())});
  };
  fields.push_back({"gateways", log::Value(static_cast<int64_t>(now.gateways))});
  texts.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count()) + "s");
  fields.push_back({"interval", log::Value(texts.back())});
  count("uplinks_forwarded", delta(now.uplinksForwarded, before.uplinksForwarded));
  count("uplinks_dropped", delta(sum(now.uplinksDropped), sum(before.uplinksDropped)));
  reasons("uplinks_dropped_by", before.uplinksDropped, now.uplinksDropped);
  count("downlinks_sent", delta(now.downlinksSent, before.downlinksSent));
  count("downlinks_refused", delta(sum(now.downlinksRefused), sum(before.downlinksRefused)));
  reasons("downlinks_refused_by", before.downlinksRefused, now.downlinksRefused);
  count("tx_ack_errors", delta(sum(now.txAckErrors), sum(before.txAckErrors)));
  reasons("tx_ack_errors_by", before.txAckErrors, now.txAckErrors);
  log::Write(log::Level::Info, "summary", fields);
}

}  // namespace ferrowick::ops
