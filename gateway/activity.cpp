#include "gateway/activity.h"

#include "api/gw/airtime.h"
#include "common/utf8.h"

namespace ferrowick::gateway {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

// Cut at a character's start, so that the view stays UTF-8 where the
// gateway sent UTF-8.
void bound(std::string& s) { s.resize(UTF8PrefixLength(s, statusTextKept)); }

template <class E, size_t N>
std::vector<gw::ReasonCount> reasons(const std::array<uint64_t, N>& counts, std::string_view (*text)(E),
                                     size_t from = 0) {
  std::vector<gw::ReasonCount> out;
  for (size_t i = from; i < N; i++)
    if (counts[i] > 0) out.push_back({std::string(text(static_cast<E>(i))), counts[i]});
  return out;
}

}  // namespace

void Activity::Air::Add(MonoTime now, nanoseconds d) {
  // Rounded to the microsecond in the windows: LoRa's times are whole
  // microseconds, and a minute of them fits 32 bits.
  auto us = static_cast<uint32_t>(duration_cast<microseconds>(d + nanoseconds(500)).count());
  minute.Add(now, us);
  hour.Add(now, us);
  total += static_cast<uint64_t>(d.count());
}

gw::AirtimeSums Activity::Air::Sums(MonoTime now) const {
  return {duration_cast<nanoseconds>(microseconds(minute.Sum(now))),
          duration_cast<nanoseconds>(microseconds(hour.Sum(now))), nanoseconds(total)};
}

Activity::Activity(Clock& clock, Counters& counters) : clock_(clock), counters_(counters) {}

Activity::Shard& Activity::shardOf(const lorawan::EUI64& mac) const {
  return shards_[std::hash<lorawan::EUI64>{}(mac) % shardCount];
}

Activity::Entry& Activity::heard(Shard& s, const lorawan::EUI64& mac, MonoTime now) {
  auto [it, made] = s.entries.try_emplace(mac);
  if (made) it->second.firstSeen = clock_.Now();
  it->second.heard = now;
  return it->second;
}

void Activity::PushData(const lorawan::EUI64& mac, const UDPAddr& from, uint8_t version,
                        std::span<const gw::RXPacketBytes> frames,
                        const std::array<uint32_t, static_cast<size_t>(UplinkRefusal::Count)>& refused,
                        const gw::GatewayStatsPacket* stats) {
  // Computed before the lock; a frame whose time on air cannot be known
  // (a rate no radio sends) is counted but adds none.
  uint64_t air = 0;
  for (const auto& f : frames)
    if (auto t = gw::TimeOnAir(f)) air += static_cast<uint64_t>(t->count());
  std::optional<gw::GatewayStatsPacket> status;
  if (stats) {
    status = *stats;
    bound(status->Platform);
    bound(status->ContactEmail);
    bound(status->Description);
  }
  const MonoTime now = clock_.Monotonic();
  const TimePoint wall = clock_.Now();
  counters_.uplinkAirtimeNanos.Add(air);
  Shard& s = shardOf(mac);
  std::lock_guard lock(s.mu);
  Entry& e = heard(s, mac, now);
  e.push = from;
  e.hasPush = true;
  e.version = version;
  e.lastPush = wall;
  e.uplinks += frames.size();
  for (size_t i = 0; i < refused.size(); i++) e.refused[i] += refused[i];
  if (!frames.empty()) {
    e.perMinute.Add(now, static_cast<uint32_t>(frames.size()));
    e.up.Add(now, nanoseconds(air));
  }
  if (status) {
    e.status = std::move(status);
    e.statusAt = wall;
  }
}

void Activity::PullData(const lorawan::EUI64& mac, const UDPAddr& from, uint8_t version) {
  const MonoTime now = clock_.Monotonic();
  const TimePoint wall = clock_.Now();
  Shard& s = shardOf(mac);
  std::lock_guard lock(s.mu);
  Entry& e = heard(s, mac, now);
  e.pull = from;
  e.hasPull = true;
  e.version = version;
  e.lastPull = wall;
}

void Activity::TXACK(const lorawan::EUI64& mac, TXACKError err) {
  Shard& s = shardOf(mac);
  std::lock_guard lock(s.mu);
  if (auto it = s.entries.find(mac); it != s.entries.end()) it->second.acks[static_cast<size_t>(err)]++;
}

void Activity::DownlinkSent(const lorawan::EUI64& mac, std::optional<nanoseconds> airtime) {
  const MonoTime now = clock_.Monotonic();
  if (airtime) counters_.downlinkAirtimeNanos.Add(static_cast<uint64_t>(airtime->count()));
  Shard& s = shardOf(mac);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(mac);
  if (it == s.entries.end()) return;
  it->second.sent++;
  if (airtime) it->second.down.Add(now, *airtime);
}

void Activity::DownlinkRefused(const lorawan::EUI64& mac, DownlinkRefusal r) {
  Shard& s = shardOf(mac);
  std::lock_guard lock(s.mu);
  if (auto it = s.entries.find(mac); it != s.entries.end()) it->second.downRefused[static_cast<size_t>(r)]++;
}

size_t Activity::Sweep(Duration idle) {
  const MonoTime now = clock_.Monotonic();
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += std::erase_if(s.entries, [&](const auto& kv) { return now - kv.second.heard > idle; });
  }
  return n;
}

size_t Activity::Size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

gw::GatewayUDPView Activity::view(const lorawan::EUI64& mac, const Entry& e, MonoTime now) const {
  gw::GatewayUDPView v;
  v.MAC = mac;
  if (e.hasPull) v.PullAddress = e.pull.String();
  if (e.hasPush) v.PushAddress = e.push.String();
  v.ProtocolVersion = e.version;
  v.FirstSeen = e.firstSeen;
  v.LastPullData = e.lastPull;
  v.LastPushData = e.lastPush;
  v.UplinksReceived = e.uplinks;
  v.UplinksRefused = reasons<UplinkRefusal>(e.refused, &UplinkRefusalText);
  v.DownlinksSent = e.sent;
  v.DownlinksRefused = reasons<DownlinkRefusal>(e.downRefused, &DownlinkRefusalText);
  v.DownlinksAcknowledged = e.acks[static_cast<size_t>(TXACKError::None)];
  v.DownlinksFailed = reasons<TXACKError>(e.acks, &TXACKErrorText, 1);
  v.LastStatus = e.status;
  v.LastStatusAt = e.statusAt;
  v.UplinkAirtime = e.up.Sums(now);
  v.DownlinkAirtime = e.down.Sums(now);
  auto perMinute = e.perMinute.Series(now);
  v.UplinksPerMinute.assign(perMinute.begin(), perMinute.end());
  return v;
}

std::vector<gw::GatewayUDPView> Activity::Views() const {
  const MonoTime now = clock_.Monotonic();
  std::vector<gw::GatewayUDPView> out;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (const auto& [mac, e] : s.entries) out.push_back(view(mac, e, now));
  }
  return out;
}

std::optional<gw::GatewayUDPView> Activity::View(const lorawan::EUI64& mac) const {
  const MonoTime now = clock_.Monotonic();
  const Shard& s = shardOf(mac);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(mac);
  if (it == s.entries.end()) return std::nullopt;
  return view(mac, it->second, now);
}

}  // namespace ferrowick::gateway
