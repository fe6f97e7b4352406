/*
 * Builds gateway views with fixed figures and serves them from memory, so a test can check a
 * reader's output against known values. FullView derives its identifier and addresses from one
 * byte and its times from the `now` it is handed, not from a clock, so equal arguments give equal
 * views. FakeGatewayViews takes its list at construction and hands out copies under its mutex.
 */
#pragma once

// Gateway views for the tests of what reads them: a view with every field
// set, and a GatewayViews over a fixed list.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api/gw/sides.h"

namespace ferrowick::testing {

inline lorawan::EUI64 TestEUI(uint8_t last) {
  lorawan::EUI64 e;
  e.bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, last};
  return e;
}

// A gateway seen `seenAgo` before `now`, described as `description`, with
// counts, a status, a session and airtime.
inline gw::GatewayView FullView(uint8_t last, TimePoint now, Duration seenAgo,
                                std::string description) {
  using namespace std::chrono_literals;
  gw::GatewayView v;
  gw::GatewayUDPView& g = v.Gateway;
  g.MAC = TestEUI(last);
  g.PullAddress = "127.0.0.1:4000" + std::to_string(last % 10);
  g.PushAddress = "127.0.0.1:5000" + std::to_string(last % 10);
  g.ProtocolVersion = 2;
  g.FirstSeen = now - seenAgo - 1h;
  // The pull is 2 s later than the push, so `seenAgo` is the age of the newer of the two.
  g.LastPullData = now - seenAgo;
  g.LastPushData = now - seenAgo - 2s;
  g.UplinksReceived = 120;
  g.UplinksRefused = {{"crc", 3}, {"no_crc", 1}};
  g.DownlinksSent = 7;
  g.DownlinksRefused = {{"power", 1}};
  g.DownlinksAcknowledged = 5;
  g.DownlinksFailed = {{"TOO_LATE", 2}};
  gw::GatewayStatsPacket s;
  s.MAC = g.MAC;
  s.Time = now - 30s;
  s.Latitude = 52.5;
  s.Longitude = 13.25;
  s.Altitude = 40;
  s.RXPacketsReceived = 130;
  s.RXPacketsReceivedOK = 124;
  s.TXPacketsReceived = 7;
  s.TXPacketsEmitted = 5;
  s.Platform = "stub radio";
  s.ContactEmail = "ops@example.org";
  s.Description = std::move(description);
  g.LastStatus = s;
  g.LastStatusAt = now - 29s;
  g.UplinkAirtime = {46'336us, 1'234'567us, 9'876'543us};
  g.DownlinkAirtime = {0ns, 2'465'792us, 2'465'792us};
  g.UplinksPerMinute.assign(60, 0);
  // Repeats 0 to 6, so neighbouring minutes differ and a reversed series shows: index 0 holds 0,
  // index 59 holds 3.
  for (size_t i = 0; i < g.UplinksPerMinute.size(); i++)
    g.UplinksPerMinute[i] = static_cast<uint32_t>(i % 7);
  gw::GatewayTTNView t;
  t.GatewayID = "gw-" + std::to_string(last);
  t.Lookup = "found";
  t.RateLimited = true;
  t.Subscribed = true;
  t.UplinksQueued = 110;
  t.UplinksWritten = 72;
  t.UplinksForwarded = 64;
  t.UplinksRateLimited = 10;
  t.StatusQueued = 4;
  t.StatusWritten = 4;
  t.StatusForwarded = 3;
  t.Uplink = {"backing off", 38, 12'500ms, 6};
  t.Status = {"open", 0, std::nullopt, 1};
  t.Downlink = gw::StreamView{"open", 2, 250ms, 0};
  v.TTN = t;
  return v;
}

class FakeGatewayViews final : public gw::GatewayViews {
 public:
  explicit FakeGatewayViews(std::vector<gw::GatewayView> views = {}) : views_(std::move(views)) {}

  std::vector<gw::GatewayView> All() override {
    std::lock_guard lock(mu_);
    return views_;
  }
  // Linear search by MAC: the first of any duplicates wins, and an unknown MAC gives nullopt.
  std::optional<gw::GatewayView> One(const lorawan::EUI64& mac) override {
    std::lock_guard lock(mu_);
    auto it = std::find_if(views_.begin(), views_.end(),
                           [&](const auto& v) { return v.Gateway.MAC == mac; });
    if (it == views_.end()) return std::nullopt;
    return *it;
  }

 private:
  std::mutex mu_;
  std::vector<gw::GatewayView> views_;  // guarded by mu_
};

}  // namespace ferrowick::testing
