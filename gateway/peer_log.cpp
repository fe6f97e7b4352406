/*
 * Limits how often repeated events from one source reach the log. Note keeps a state per source
 * and event and tells the caller whether to write the full line itself; later occurrences only
 * raise that state's count. Tick turns the counts into summary lines, drops idle states and writes
 * the collective line of each event. Both draw on the same token budget, and counts that lose
 * their state or find no token move into others_ through fold. The two share their tables and
 * budget under mu_.
 */
#include "gateway/peer_log.h"

#include <algorithm>
#include <cstring>

namespace ferrowick::gateway {

namespace {

struct Texts {
  const char* summary;  // for one source's count
  const char* others;   // for the count of the sources not held or not written
  log::Level level;
};

// Indexed by PeerEvent, so the rows must stand in the order of the enumerators; the assertion
// below catches a wrong number of rows, not a wrong order.
constexpr Texts texts[] = {
    {"gateway: more packets refused", "gateway: more packets refused from other sources", log::Level::Error},
    {"gateway: more frames refused", "gateway: more frames refused from other gateways", log::Level::Error},
    {"gateway: more frames with invalid CRC dropped",
     "gateway: more frames with invalid CRC dropped from other gateways", log::Level::Warning},
    {"gateway: more frames without CRC dropped", "gateway: more frames without CRC dropped from other gateways",
     log::Level::Warning},
    {"gateway: more tx acks with an error", "gateway: more tx acks with an error from other gateways",
     log::Level::Error},
    {"gateway: more tx acks not asked for", "gateway: more tx acks not asked for from other gateways",
     log::Level::Info},
    {"gateway: more downlinks refused", "gateway: more downlinks refused for other gateways", log::Level::Error},
    {"gateway: more gateways first seen", "gateway: more gateways first seen", log::Level::Info},
    {"gateway: more gateway address changes", "gateway: more gateway address changes from other gateways",
     log::Level::Info},
    {"gateway: more gateways forgotten after silence", "gateway: more gateways forgotten after silence",
     log::Level::Info},
};
static_assert(std::size(texts) == static_cast<size_t>(PeerEvent::Count));

const Texts& textsOf(PeerEvent e) { return texts[static_cast<size_t>(e)]; }

int64_t seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Defers building the address text to String, which views the 16 key bytes as an IPv6 address.
struct IPText {
  std::array<uint8_t, 16> bytes;
  std::string String() const {
    UDPAddr a;
    auto& s = reinterpret_cast<sockaddr_in6&>(a.storage);
    s.sin6_family = AF_INET6;
    std::memcpy(&s.sin6_addr, bytes.data(), 16);
    a.length = sizeof s;
    return a.IPString();
  }
};

}  // namespace

// The identifier fills the first 8 bytes and the rest stay zero, so equal identifiers compare and
// hash alike; writeSummary reads the same 8 back.
PeerSource PeerSource::Gateway(const lorawan::EUI64& mac) {
  PeerSource s;
  std::copy(mac.bytes.begin(), mac.bytes.end(), s.bytes.begin());
  return s;
}

PeerSource PeerSource::Address(const UDPAddr& from) {
  PeerSource s;
  s.bytes = IPKey::Of(from).bytes;
  s.address = true;
  return s;
}

std::span<const uint8_t> ShownBytes(std::span<const uint8_t> data) {
  if (log::Enabled(log::Level::Debug)) return data;
  return data.first(std::min(data.size(), peerBytesShown));
}

size_t PeerLog::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, k.source.bytes.data(), 8);
  std::memcpy(&b, k.source.bytes.data() + 8, 8);
  uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a << 6));
  // The address flag takes the low bit and the event the bits above it, so no two pairs of them
  // mix in the same value.
  h ^= (static_cast<uint64_t>(k.event) << 1 | (k.source.address ? 1 : 0)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

PeerLog::PeerLog(Clock& clock, Counters& counters, Options options)
    : clock_(clock), counters_(counters), options_(options), tokens_(options.lineBurst) {
  refilled_ = scanned_ = clock_.Monotonic();
}

// Token bucket; the caller holds mu_. With the default rate of 1 per second, an empty bucket holds
// 2.5 tokens after 2.5 seconds: two calls succeed, the third finds 0.5 left and fails.
bool PeerLog::takeLine(MonoTime now) {
  double secs = std::chrono::duration<double>(now - refilled_).count();
  if (secs > 0) tokens_ = std::min(options_.lineBurst, tokens_ + secs * options_.linesPerSecond);
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// `sources` goes up once per call, so a source folded twice before the line is written counts
// twice.
void PeerLog::fold(PeerEvent event, uint64_t count) {
  Others& o = others_[static_cast<size_t>(event)];
  o.count += count;
  o.sources++;
}

bool PeerLog::Note(PeerEvent event, const PeerSource& source, std::string_view detail) {
  MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  Key key{source, event};
  auto it = states_.find(key);
  if (it != states_.end()) {
    State& s = it->second;
    s.count++;
    s.detail.assign(detail.substr(0, peerTextShown));
    counters_.peerLinesFolded.Add();
    return false;
  }
  if (states_.size() >= options_.maxSources) {
    // Any held source will do: under a spray of sources none is worth more
    // than another, and a real one that loses its place only has its next
    // line written in full again.
    auto victim = states_.begin();
    // A count of zero means nothing is left to report, and folding it would only inflate the
    // number of sources.
    if (victim->second.count != 0) fold(victim->first.event, victim->second.count);
    states_.erase(victim);
    counters_.peerSourcesEvicted.Add();
  }
  // Inserted only after the eviction, so the new entry cannot be the victim and the table stays
  // within its limit.
  State& s = states_[key];
  s.lastLine = now;
  s.detail.assign(detail.substr(0, peerTextShown));
  if (takeLine(now)) return true;
  // The caller writes nothing for this occurrence, so it starts the count and shows up in the next
  // summary. With a token the count stays 0, as the full line already covers it.
  s.count = 1;
  counters_.peerLinesFolded.Add();
  return false;
}

void PeerLog::writeSummary(const Key& key, State& s, MonoTime now) {
  const Texts& t = textsOf(key.event);
  auto since = seconds(now - s.lastLine);
  if (key.source.address) {
    IPText ip{key.source.bytes};
    log::Write(t.level, t.summary,
               std::array{log::F("addr", ip), log::F("count", s.count), log::F("last", s.detail),
                          log::F("seconds", since)});
  } else {
    lorawan::EUI64 mac;
    std::copy_n(key.source.bytes.begin(), 8, mac.bytes.begin());
    log::Write(t.level, t.summary,
               std::array{log::F("mac", mac), log::F("count", s.count), log::F("last", s.detail),
                          log::F("seconds", since)});
  }
}

// Takes no token: the interval check in Tick is what limits these lines. Resetting both numbers
// makes each line cover only what was folded since the one before.
void PeerLog::writeOthers(PeerEvent event, Others& o, MonoTime now) {
  const Texts& t = textsOf(event);
  log::Write(t.level, t.others, std::array{log::F("count", o.count), log::F("sources", o.sources)});
  o.count = 0;
  o.sources = 0;
  o.lastLine = now;
  o.everWritten = true;
}

// With the default interval, refusals at 0, 10 and 20 seconds give a full line for the first and,
// at about 60 seconds, a summary with count 2. If nothing follows, the scan at about 120 seconds
// erases the state.
void PeerLog::Tick() {
  MonoTime now = clock_.Monotonic();
  std::unique_lock lock(mu_, std::try_to_lock);
  // Ownership is tested first because scanned_ may only be read under the lock.
  if (!lock.owns_lock() || now - scanned_ < std::chrono::seconds(1)) return;
  scanned_ = now;
  for (auto it = states_.begin(); it != states_.end();) {
    State& s = it->second;
    if (now - s.lastLine < options_.summaryEvery) {
      ++it;
      continue;
    }
    if (s.count == 0) {
      // Quiet for a whole interval: the next one is news again.
      it = states_.erase(it);
      continue;
    }
    if (takeLine(now)) {
      writeSummary(it->first, s, now);
    } else {
      fold(it->first.event, s.count);
    }
    // Reset whether the count was written or folded: it is now accounted for, and keeping it would
    // report it twice. The new lastLine also makes a source that found no token wait a whole
    // interval before its next try.
    s.count = 0;
    s.lastLine = now;
    ++it;
  }
  for (size_t e = 0; e < others_.size(); e++) {
    Others& o = others_[e];
    // The first line for an event goes out without waiting; everWritten is needed because lastLine
    // means nothing before then.
    if (o.count != 0 && (!o.everWritten || now - o.lastLine >= options_.summaryEvery))
      writeOthers(static_cast<PeerEvent>(e), o, now);
  }
}

size_t PeerLog::Sources() {
  std::lock_guard lock(mu_);
  return states_.size();
}

}  // namespace ferrowick::gateway
