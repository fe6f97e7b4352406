/*
 * Turns gateway views into JSON text by appending to a single string, with no tree built in
 * between. Both public functions go through appendGateway, which hands the nested parts to the
 * helpers above it. Braces follow the lifetime of Object values, so the scopes in the code are the
 * nesting of the output: an inner object must be destroyed before its parent takes another key.
 * Absent values are mostly written as null, so that readers find the same keys for each gateway.
 */
#include "ops/gateways_json.h"

#include "fmt/chrono.h"
#include "fmt/format.h"
#include "ops/text_format.h"

namespace ferrowick::ops {

namespace {

// Takes a double, so counts are cast on the way in; they stay exact up to 2^53 and are rounded
// beyond that.
void appendNumber(std::string& out, double v) { AppendSampleValue(out, v); }

// Converts to fractional seconds without truncating: 46'336 microseconds become 0.046336.
void appendSeconds(std::string& out, std::chrono::nanoseconds d) {
  appendNumber(out, std::chrono::duration<double>(d).count());
}

void appendTime(std::string& out, const std::optional<TimePoint>& t) {
  if (!t) {
    out += "null";
    return;
  }
  AppendJSONString(out, RFC3339(*t));
}

// Writes the members of one object: key() before each value, so that the
// commas come out right without the caller counting.
class Object {
 public:
  // Writes the brace at once and keeps a reference, so the string must outlive the object.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  // Closing happens at the end of the scope. A nested object still alive when its parent writes
  // the next key would put that key inside the wrong braces.
  ~Object() { out_ += '}'; }
  // Returns the underlying string so that the call can stand as the first argument of an append
  // function: the key and colon are in place before that function writes. Exactly one value must
  // follow, or the JSON breaks.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJSONString(out_, k);
    out_ += ':';
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// No reasons give an empty object, not null. Entries are not merged, so a reason listed twice
// would give a repeated key.
void appendReasons(std::string& out, const std::vector<gw::ReasonCount>& reasons) {
  Object o(out);
  for (const auto& r : reasons) appendNumber(o.key(r.Reason), static_cast<double>(r.Count));
}

void appendAirtime(std::string& out, const gw::AirtimeSums& a) {
  Object o(out);
  appendSeconds(o.key("last_minute_seconds"), a.LastMinute);
  appendSeconds(o.key("last_hour_seconds"), a.LastHour);
  appendSeconds(o.key("total_seconds"), a.Total);
}

// Carries two times: `at`, passed in by the caller, and the one in the packet itself. Either may
// be null without the other.
void appendStatus(std::string& out, const gw::GatewayStatsPacket& s,
                  const std::optional<TimePoint>& at) {
  Object o(out);
  appendTime(o.key("received_at"), at);
  appendTime(o.key("time"), s.Time);
  appendNumber(o.key("rxnb"), static_cast<double>(s.RXPacketsReceived));
  appendNumber(o.key("rxok"), static_cast<double>(s.RXPacketsReceivedOK));
  appendNumber(o.key("dwnb"), static_cast<double>(s.TXPacketsReceived));
  appendNumber(o.key("txnb"), static_cast<double>(s.TXPacketsEmitted));
  // The packet model holds no GPS as all three zero.
  if (s.Latitude != 0 || s.Longitude != 0 || s.Altitude != 0) {
    // Lives only in this branch, so its brace closes before "platform" is written. One nonzero
    // value is enough: 0, 0 and an altitude of 15 still give an object.
    Object gps(o.key("gps"));
    appendNumber(gps.key("latitude"), s.Latitude);
    appendNumber(gps.key("longitude"), s.Longitude);
    appendNumber(gps.key("altitude"), s.Altitude);
  } else {
    o.key("gps") += "null";
  }
  AppendJSONString(o.key("platform"), s.Platform);
  AppendJSONString(o.key("mail"), s.ContactEmail);
  AppendJSONString(o.key("description"), s.Description);
}

// `window`: a send stream, which keeps what it wrote until confirmed.
void appendStream(std::string& out, const gw::StreamView& s, bool window) {
  Object o(out);
  AppendJSONString(o.key("state"), s.State);
  appendNumber(o.key("queued"), static_cast<double>(s.Queued));
  if (s.OldestAge)
    appendSeconds(o.key("oldest_age_seconds"), *s.OldestAge);
  else
    o.key("oldest_age_seconds") += "null";
  // Left out entirely for a stream without a window, where the other missing values are written as
  // null.
  if (window) appendNumber(o.key("unconfirmed"), static_cast<double>(s.Unconfirmed));
}

void appendSession(std::string& out, const gw::GatewayTTNView& t) {
  Object o(out);
  AppendJSONString(o.key("lookup"), t.Lookup);
  o.key("subscribed") += t.Subscribed ? "true" : "false";
  o.key("rate_limited") += t.RateLimited ? "true" : "false";
  appendNumber(o.key("uplinks_queued"), static_cast<double>(t.UplinksQueued));
  appendNumber(o.key("uplinks_written"), static_cast<double>(t.UplinksWritten));
  appendNumber(o.key("uplinks_forwarded"), static_cast<double>(t.UplinksForwarded));
  appendNumber(o.key("uplinks_rate_limited"), static_cast<double>(t.UplinksRateLimited));
  appendNumber(o.key("status_queued"), static_cast<double>(t.StatusQueued));
  appendNumber(o.key("status_written"), static_cast<double>(t.StatusWritten));
  appendNumber(o.key("status_forwarded"), static_cast<double>(t.StatusForwarded));
  // Stays open to the end of the function and, being declared after `o`, closes first. No further
  // key of the session may be added below this line.
  Object streams(o.key("streams"));
  appendStream(streams.key("uplink"), t.Uplink, true);
  appendStream(streams.key("status"), t.Status, true);
  if (t.Downlink)
    appendStream(streams.key("downlink"), *t.Downlink, false);
  else
    streams.key("downlink") += "null";
}

void appendGateway(std::string& out, const gw::GatewayView& v) {
  const gw::GatewayUDPView& g = v.Gateway;
  Object o(out);
  AppendJSONString(o.key("eui"), g.MAC.String());
  // A session whose ID is still empty reads the same as no session: null, never an empty string.
  if (v.TTN && !v.TTN->GatewayID.empty())
    AppendJSONString(o.key("gateway_id"), v.TTN->GatewayID);
  else
    o.key("gateway_id") += "null";
  AppendJSONString(o.key("address"), g.PullAddress);
  AppendJSONString(o.key("push_address"), g.PushAddress);
  appendNumber(o.key("protocol_version"), g.ProtocolVersion);
  appendTime(o.key("first_seen"), g.FirstSeen);
  appendTime(o.key("last_pull_data"), g.LastPullData);
  appendTime(o.key("last_push_data"), g.LastPushData);
  {
    // The block closes "uplinks" before "downlinks" is added to the outer object; the blocks below
    // do the same.
    Object up(o.key("uplinks"));
    appendNumber(up.key("received"), static_cast<double>(g.UplinksReceived));
    appendReasons(up.key("refused"), g.UplinksRefused);
  }
  {
    Object down(o.key("downlinks"));
    appendNumber(down.key("sent"), static_cast<double>(g.DownlinksSent));
    appendReasons(down.key("refused"), g.DownlinksRefused);
    appendNumber(down.key("acknowledged"), static_cast<double>(g.DownlinksAcknowledged));
    appendReasons(down.key("failed"), g.DownlinksFailed);
  }
  if (g.LastStatus)
    appendStatus(o.key("last_status"), *g.LastStatus, g.LastStatusAt);
  else
    o.key("last_status") += "null";
  if (v.TTN)
    appendSession(o.key("session"), *v.TTN);
  else
    o.key("session") += "null";
  {
    Object air(o.key("airtime"));
    appendAirtime(air.key("uplink"), g.UplinkAirtime);
    appendAirtime(air.key("downlink"), g.DownlinkAirtime);
  }
  // This is the output string itself, not a separate buffer, so the array has to be closed before
  // anything else is appended.
  std::string& perMinute = o.key("uplinks_per_minute");
  perMinute += '[';
  for (size_t i = 0; i < g.UplinksPerMinute.size(); i++) {
    if (i) perMinute += ',';
    perMinute += std::to_string(g.UplinksPerMinute[i]);
  }
  perMinute += ']';
}

}  // namespace

std::string RFC3339(TimePoint t) {
  // fmt 9 drops the fraction of a sys_time: the milliseconds are written apart.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // Floor, not truncation, keeps the remainder between 0 and 999 even before 1970: -500 ms gives
  // second -1 and fraction 500. Digits below a millisecond are cut, and the padding turns 7 into
  // .007.
  auto s = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", s, (ms - s).count());
}

std::string GatewayJSON(const gw::GatewayView& view) {
  std::string out;
  appendGateway(out, view);
  return out;
}

// An empty span gives [], and the comma goes before each element but the first, so none trails.
std::string GatewaysJSON(std::span<const gw::GatewayView> views) {
  std::string out = "[";
  for (size_t i = 0; i < views.size(); i++) {
    if (i) out += ',';
    appendGateway(out, views[i]);
  }
  out += ']';
  return out;
}

}  // namespace ferrowick::ops
