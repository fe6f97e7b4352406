/*
 * Builds the status page as one string, appended to from top to bottom. StatusPage sorts the views
 * in place, sums the metric samples into the totals table, then gives the views up to the row
 * limit to appendRow. The cells holding names, addresses, session states and descriptions go
 * through AppendHTMLText; the EUI, formatted times, totals and the SVG from Sparkline are appended
 * as they are. No clock is read: ages are measured against the `now` that is passed in.
 */
#include "ops/status_page.h"

#include <algorithm>

#include "common/utf8.h"
#include "fmt/format.h"
#include "ops/gateways_json.h"

namespace ferrowick::ops {

namespace {

// Starts from FirstSeen, so a gateway that has neither optional time still has one to sort by.
// StatusPage orders by this value and appendRow prints it, which keeps the rows and their column
// in agreement.
TimePoint lastSeen(const gw::GatewayUDPView& g) {
  TimePoint t = g.FirstSeen;
  if (g.LastPullData) t = std::max(t, *g.LastPullData);
  if (g.LastPushData) t = std::max(t, *g.LastPushData);
  return t;
}

// A sample without the label gives empty text, which equals none of the values in `totals`: a
// plain match leaves such a sample out, an `except` match counts it in.
std::string labelOf(const SampleValue& s, std::string_view name) {
  for (const auto& [k, v] : s.labels)
    if (k == name) return v;
  return {};
}

// One line of the totals: the samples of `family` summed, those whose label
// `label` is (or, with `except`, is not) `value` when a label is named.
struct Total {
  const char* title;
  const char* family;
  // Null sums the whole family. When it is set, `value` must be set too, since totalText compares
  // against it.
  const char* label = nullptr;
  const char* value = nullptr;
  bool except = false;
  bool seconds = false;
};

// The rows appear in this order. Titles are written to the page unescaped, so they must be plain
// text without markup characters.
constexpr Total totals[] = {
    {"Gateways known", "ferrowick_udp_gateways"},
    {"Gateways with a router session", "ferrowick_gateways"},
    {"Uplinks received", "ferrowick_uplinks_received_total"},
    {"Uplinks forwarded", "ferrowick_uplinks_forwarded_total"},
    {"Uplinks dropped", "ferrowick_uplinks_dropped_total"},
    {"Downlinks from the router", "ferrowick_downlinks_received_total"},
    {"Downlinks sent", "ferrowick_downlinks_sent_total"},
    {"Downlinks refused", "ferrowick_downlinks_refused_total"},
    {"TX_ACK errors", "ferrowick_tx_acks_total", "error", "NONE", true},
    {"Uplink airtime", "ferrowick_airtime_seconds_total", "direction", "uplink", false, true},
    {"Downlink airtime", "ferrowick_airtime_seconds_total", "direction", "downlink", false, true},
};

std::string totalText(const Total& t, const std::vector<SampleValue>& metrics) {
  double sum = 0;
  // Tells a family with no matching sample, shown as a dash, from one whose samples add up to 0.
  bool seen = false;
  for (const SampleValue& s : metrics) {
    if (s.family != t.family) continue;
    // Skips a sample when "the label matches" equals `except`. With error samples NONE 15,
    // TOO_LATE 2 and TX_FREQ 1 and `except` set, NONE is skipped and the sum is 3; with `except`
    // unset only the matching samples stay.
    if (t.label && (labelOf(s, t.label) == t.value) == t.except) continue;
    sum += s.value;
    seen = true;
  }
  if (!seen) return "—";
  if (t.seconds) return fmt::format("{:.3f} s", sum);
  return fmt::format("{:.0f}", sum);
}

uint64_t sumOf(const std::vector<gw::ReasonCount>& reasons) {
  uint64_t n = 0;
  for (const auto& r : reasons) n += r.Count;
  return n;
}

// Divisions truncate, and a unit starts only at two of itself: 119 s reads "119 s ago", 120 s "2
// min ago", 7199 s "119 min ago" and 7200 s "2 h ago". A time less than a second ahead of `now`
// truncates to 0 and reads "0 s ago", not "ahead".
std::string ago(TimePoint then, TimePoint now) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (s < 0) return "ahead";
  if (s < 120) return fmt::format("{} s ago", s);
  if (s < 7200) return fmt::format("{} min ago", s / 60);
  return fmt::format("{} h ago", s / 3600);
}

// Where the uplinks toward the router are: the stream's state and what
// waits in it.
std::string uplinkStreamText(const gw::StreamView& s) {
  std::string out = s.State;
  // An empty queue and a missing age add nothing, so an idle stream shows its state alone.
  if (s.Queued) out += fmt::format(", {} queued", s.Queued);
  if (s.OldestAge)
    out += fmt::format(", oldest {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(*s.OldestAge).count());
  return out;
}

// The share of the last hour the gateway spent on air, what an operator
// holds against a duty-cycle limit.
std::string airtimeText(const gw::AirtimeSums& a) {
  double s = std::chrono::duration<double>(a.LastHour).count();
  // An hour is 3600 s, so s / 3600 * 100 is s / 36: 36 s on air reads "36.000 s (1.000 %)".
  return fmt::format("{:.3f} s ({:.3f} %)", s, s / 36);
}

// The classes `n` and `eui` are those appendRow passes to its cells, and the svg colour is what
// Sparkline's currentColor stroke takes on.
const char* style = R"(body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em;margin:0 0 .6em}h2{font-size:1.1em;margin:1.2em 0 .4em}
table{border-collapse:collapse}th,td{padding:.25em .6em;border-bottom:1px solid #ddd;text-align:left;vertical-align:middle}
td{white-space:nowrap}
th{background:#f3f3f3}td.n{text-align:right;font-variant-numeric:tabular-nums}
.eui{font-family:ui-monospace,monospace}svg{color:#1565c0;display:block}p.more{color:#555})";

// Cells follow the order of the table header in StatusPage; adding, moving or removing one needs
// the same change there.
void appendRow(std::string& out, const gw::GatewayView& v, TimePoint now) {
  const gw::GatewayUDPView& g = v.Gateway;
  // Null when the gateway has no router session, so every use below needs its fallback: a dash, 0
  // or "none".
  const gw::GatewayTTNView* t = v.TTN ? &*v.TTN : nullptr;
  // `text` is escaped, `cls` is not, so pass only literals as the class. `text` may view a
  // temporary string made for the call and must not be kept.
  auto cell = [&](std::string_view text, const char* cls = nullptr) {
    out += cls ? fmt::format("<td class=\"{}\">", cls) : std::string("<td>");
    AppendHTMLText(out, text);
    out += "</td>";
  };
  auto number = [&](uint64_t n) { cell(std::to_string(n), "n"); };
  const std::string eui = g.MAC.String();
  out += "<tr data-eui=\"" + eui + "\">";
  cell(eui, "eui");
  cell(t && !t->GatewayID.empty() ? t->GatewayID : "—");
  cell(g.PullAddress.empty() ? g.PushAddress : g.PullAddress);
  number(g.ProtocolVersion);
  cell(RFC3339(g.FirstSeen));
  TimePoint seen = lastSeen(g);
  // The attribute carries the exact time, the visible text only the rounded age.
  out += "<td><time datetime=\"" + RFC3339(seen) + "\">";
  AppendHTMLText(out, ago(seen, now));
  out += "</time></td>";
  number(g.UplinksReceived);
  number(t ? t->UplinksQueued : 0);
  // Adds the refusals counted by reason on the UDP side to the uplinks rate-limited in the router
  // session.
  number(sumOf(g.UplinksRefused) + (t ? t->UplinksRateLimited : 0));
  number(g.DownlinksSent);
  number(g.DownlinksAcknowledged);
  number(sumOf(g.DownlinksFailed) + sumOf(g.DownlinksRefused));
  cell(airtimeText(g.UplinkAirtime), "n");
  cell(airtimeText(g.DownlinkAirtime), "n");
  cell(!t ? "none" : t->RateLimited ? t->Lookup + ", rate-limited" : t->Lookup);
  cell(t ? uplinkStreamText(t->Uplink) : "—");
  cell(g.LastStatus ? g.LastStatus->Description : "");
  out += "<td>" + Sparkline(g.UplinksPerMinute) + "</td></tr>\n";
}

}  // namespace

// Takes the bare value, not "order=asc", and compares it exactly: "ASC" or empty text gives newest
// first.
PageOrder PageOrderFromQuery(std::string_view order) {
  return order == "asc" ? PageOrder::LastSeenOldestFirst : PageOrder::LastSeenNewestFirst;
}

// Appends after whatever `out` holds. Single characters are escaped or replaced one by one,
// well-formed longer sequences are copied whole, and each byte reported as malformed becomes one
// U+FFFD.
void AppendHTMLText(std::string& out, std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
  WalkUTF8(
      s,
      [&](unsigned char c) {
        switch (c) {
          case '&': out += "&amp;"; return;
          case '<': out += "&lt;"; return;
          case '>': out += "&gt;"; return;
          case '"': out += "&quot;"; return;
          case '\'': out += "&#39;"; return;
          case '\t':
          case '\n': out += static_cast<char>(c); return;
          default: break;
        }
        // Tab and line feed have returned above, so this catches the other control characters, NUL
        // and carriage return among them.
        if (c < 0x20 || c == 0x7f)
          out += replacement;
        else
          out += static_cast<char>(c);
      },
      [&](std::string_view seq) { out += seq; }, [&](unsigned char) { out += replacement; });
}

std::string Sparkline(std::span<const uint32_t> values, int width, int height) {
  uint32_t top = 0;
  for (uint32_t v : values) top = std::max(top, v);
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" "
      "role=\"img\" aria-label=\"uplinks per minute, highest {2}\"><title>highest {2} a "
      "minute</title>",
      width, height, top);
  // With a single value the step below would divide by zero; the SVG then holds just its label and
  // title.
  if (values.size() >= 2) {
    out += "<polyline fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\" points=\"";
    // Leaves one pixel free at the left and right: width 12 with three values gives a step of 10 /
    // 2 = 5 and x at 1, 6 and 11.
    const double step = static_cast<double>(width - 2) / static_cast<double>(values.size() - 1);
    const double span = height - 4;
    for (size_t i = 0; i < values.size(); i++) {
      double x = 1 + step * static_cast<double>(i);
      // SVG's y grows downwards, so 0 lies at height - 2 and the highest value at 2. At height 24,
      // 5 of 10 gives 22 - 20 * 5 / 10 = 12. The test for 0 avoids dividing by zero.
      double y = top == 0 ? height - 2 : height - 2 - span * values[i] / top;
      fmt::format_to(std::back_inserter(out), "{}{:.1f},{:.1f}", i ? " " : "", x, y);
    }
    out += "\"/>";
  }
  out += "</svg>";
  return out;
}

std::string StatusPage(std::vector<gw::GatewayView>& views, const std::vector<SampleValue>& metrics,
                       PageOrder order, TimePoint now) {
  const bool newest = order == PageOrder::LastSeenNewestFirst;
  // Ties by identifier, so that a page drawn twice lists the same rows alike.
  std::sort(views.begin(), views.end(),
            [newest](const gw::GatewayView& a, const gw::GatewayView& b) {
              TimePoint ta = lastSeen(a.Gateway), tb = lastSeen(b.Gateway);
              // Only the times are reversed; ties stay ascending by MAC in both orders, so one
              // order is not the exact mirror of the other.
              if (ta != tb) return newest ? ta > tb : ta < tb;
              return a.Gateway.MAC < b.Gateway.MAC;
            });

  std::string out;
  // An estimate that saves reallocations; a longer page still grows as needed.
  out.reserve(4096 + std::min(views.size(), StatusPageRows) * 1024);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\"><title>Ferrowick</title><style>";
  out += style;
  out += "</style></head><body>\n<h1>Ferrowick</h1>\n<p>Drawn at <time>" + RFC3339(now) +
         "</time>.</p>\n";
  out += "<h2>Totals</h2>\n<table id=\"totals\"><tbody>\n";
  for (const Total& t : totals) {
    out += "<tr><th>";
    out += t.title;
    out += "</th><td class=\"n\">" + totalText(t, metrics) + "</td></tr>\n";
  }
  out += "</tbody></table>\n";

  out += "<h2>Gateways</h2>\n";
  // Returns early, so this branch closes the document itself; the totals are already written.
  if (views.empty()) {
    out += "<p id=\"no-gateways\">No gateway known.</p>\n</body></html>\n";
    return out;
  }
  out +=
      "<table id=\"gateways\"><thead><tr><th>EUI</th><th>Gateway "
      "ID</th><th>Address</th><th>Version</th>"
      "<th>First seen</th>";
  // The arrow shows the present order, the link asks for the opposite one.
  out += newest ? "<th><a href=\"/?order=asc\" title=\"oldest first\">Last seen ▼</a></th>"
                : "<th><a href=\"/?order=desc\" title=\"newest first\">Last seen ▲</a></th>";
  out +=
      "<th>Uplinks</th><th>To the router</th><th>Refused</th><th>Downlinks "
      "sent</th><th>Acknowledged</th>"
      "<th>Failed</th><th>Uplink airtime, last hour</th><th>Downlink airtime, last hour</th>"
      "<th>Router session</th><th>Uplink stream</th><th>Description</th><th>Uplinks a "
      "minute</th></tr></thead>\n<tbody>\n";
  // Cut after sorting, so the rows dropped are those at the end of the chosen order: 503 views
  // show 500 and report 3 more.
  const size_t shown = std::min(views.size(), StatusPageRows);
  for (size_t i = 0; i < shown; i++) appendRow(out, views[i], now);
  out += "</tbody></table>\n";
  if (shown < views.size())
    out += fmt::format(
        "<p class=\"more\">{} more gateways are not shown; <a href=\"/gateways\">/gateways</a> "
        "lists them all.</p>\n",
        views.size() - shown);
  out += "</body></html>\n";
  return out;
}

}  // namespace ferrowick::ops
