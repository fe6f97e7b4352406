#pragma once

// The log of what peers cause. A line that outside input can repeat (a
// refused datagram or frame, a failed CRC, a TX_ACK with an error or not
// asked for, a gateway's coming, moving and going) is written in full the
// first time for its source and kind; later ones are counted, and a summary
// line with the count follows at most once a minute per source and kind. A
// source is a gateway, or the sender's address while no gateway identifier
// is known. A source quiet for a minute is forgotten: its next line is
// written in full again.
//
// Bounded whatever the peers do: at most `maxSources` sources are held (a
// held one makes room for a new one; its count goes to the kind's line for
// the sources not held, and the eviction is counted), and full and summary
// lines together draw on one budget of `lineBurst` lines refilled at
// `linesPerSecond`; what finds the budget empty is counted into that same
// line for the other sources, written at most once a minute per kind. Every
// occurrence not written is counted in Counters::peerLinesFolded. All
// intervals on the clock's monotonic time.
//
// Thread-safe: Note takes a lock (refusals are the rare path); Tick skips
// its turn when another thread holds it.

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/log.h"
#include "gateway/counters.h"
#include "gateway/fair_share.h"
#include "gateway/udp_addr.h"
#include "lorawan/eui64.h"

namespace ferrowick::gateway {

// The kinds of peer-caused lines, each with a summary text of its own.
enum class PeerEvent : uint8_t {
  DatagramRefused,  // "gateway: could not handle packet: %s" for a whole datagram
  FrameRefused,     // the same for one rxpk of an acknowledged datagram
  CRCFailed,        // "gateway: invalid packet CRC: %d"
  NoCRC,            // "gateway: packet without CRC"
  TXACKError,       // "gateway: tx ack received" with an error
  TXACKUnasked,     // "gateway: tx ack received" beyond the downlinks sent
  DownlinkRefused,  // "gateway: downlink refused" (see newTXPKFromTXPacket)
  // Lifecycle lines, which a peer repeats by inventing identifiers or
  // changing its address: only the budget bounds the first ones.
  FirstSeen,        // "gateway: gateway first seen"
  AddressChanged,   // "gateway: gateway address changed"
  Forgotten,        // "gateway: gateway forgotten after silence"
  Count
};

// Whose a line is: a gateway identifier, or a sender's IP address.
struct PeerSource {
  std::array<uint8_t, 16> bytes{};
  bool address = false;

  static PeerSource Gateway(const lorawan::EUI64& mac);
  static PeerSource Address(const UDPAddr& from);
  bool operator==(const PeerSource&) const = default;
};

// At most this much of what a peer sent goes into a line at the default
// level: of a datagram (before its Base64), of an error text, of a TX_ACK's
// error text.
inline constexpr size_t peerBytesShown = 96;
inline constexpr size_t peerTextShown = 160;
inline constexpr size_t peerVerdictShown = 64;

// The bytes of a datagram shown in a line: the whole datagram at debug
// level, otherwise its first peerBytesShown bytes.
std::span<const uint8_t> ShownBytes(std::span<const uint8_t> data);

class PeerLog {
 public:
  struct Options {
    size_t maxSources = 4096;
    Duration summaryEvery = std::chrono::minutes(1);
    double lineBurst = 20;
    double linesPerSecond = 1;
  };

  // `clock` and `counters` must outlive the log.
  PeerLog(Clock& clock, Counters& counters, Options options);
  PeerLog(Clock& clock, Counters& counters) : PeerLog(clock, counters, Options{}) {}

  // One occurrence of `event` from `source`; `detail` (an error text, at
  // most peerTextShown bytes of it are kept) is the last one named in the
  // summary. True when the caller is to write the full line now: the first
  // of its source and kind, with room in the budget.
  bool Note(PeerEvent event, const PeerSource& source, std::string_view detail);

  // Writes the summaries that are due (scanned at most once a second) and
  // forgets sources quiet for a summary interval, whose next occurrence is
  // written in full again. Called often by the socket loops.
  void Tick();

  size_t Sources();

 private:
  struct Key {
    PeerSource source;
    PeerEvent event;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct State {
    uint64_t count = 0;  // since the last line written for it
    MonoTime lastLine{};  // of the full line or the last summary
    std::string detail;
  };
  struct Others {
    uint64_t count = 0;
    uint64_t sources = 0;
    MonoTime lastLine{};
    bool everWritten = false;
  };

  bool takeLine(MonoTime now);
  void fold(PeerEvent event, uint64_t count);
  void writeSummary(const Key& key, State& s, MonoTime now);
  void writeOthers(PeerEvent event, Others& o, MonoTime now);

  Clock& clock_;
  Counters& counters_;
  const Options options_;
  std::mutex mu_;
  std::unordered_map<Key, State, KeyHash> states_;  // guarded by mu_
  std::array<Others, static_cast<size_t>(PeerEvent::Count)> others_{};  // guarded by mu_
  double tokens_;                                    // guarded by mu_
  MonoTime refilled_{};                              // guarded by mu_
  MonoTime scanned_{};                               // guarded by mu_
};

}  // namespace ferrowick::gateway
