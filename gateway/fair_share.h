#pragma once

// Shares one socket loop's capacity between source addresses, so that one
// address sending as fast as it can does not starve the others.
//
// The danger is the socket's receive queue overflowing: the kernel then
// drops blindly, whoever sent. Full receive batches alone are no danger (a
// loop back from being preempted, or short of CPU, finds them full while
// the queue still has plenty of room), so after each full batch the loop
// reports the queue's state (bytes held, buffer size, kernel drops so far).
// The loop is in danger when the queue holds `queueHigh` of the buffer or
// more, or when the kernel dropped since the last report.
//
// Time is cut into windows. Nothing is limited until the first danger.
// Then, at once (not at the end of the window: a flood fills a buffer in
// milliseconds), each address is limited to a level per window found by
// water-filling over the last complete window's per-address counts: the
// admitted total is cut to `cutTo` of what the loop handled in that window,
// the heaviest addresses cut down to the level, the addresses below it kept
// whole. One flooder thus loses its excess, light gateways nothing, and
// equal senders are cut alike, only when the loop really cannot keep up. A
// danger lasting into a later window cuts again from that window's counts
// (at most one cut a window), but only while the queue stands above its
// level at the last cut or the kernel drops: a cut that has the queue
// falling is working and stays. A window whose queue stays below
// `queueLow` raises the level by an eighth (plus `floor`), until it holds
// nobody back and is lifted. The level never falls below `floor` datagrams
// a window.
//
// A refused datagram costs one hash lookup: it is dropped before it is
// parsed. While one address alone has been sending (for `alone` windows),
// it is not limited while its queue holds less than `queueHigh`: there is
// nobody to protect, and cutting it would only lose what the loop could
// still have handled. Above that mark (or while the kernel drops) its limit
// applies too, so that the queue keeps room: the kernel would drop its
// excess anyway, and with it the first datagrams of any other gateway that
// arrives.
//
// A keep-alive (PULL_DATA) beyond its address's share is still admitted
// while fewer than `keepalives` have been this window, all addresses
// together: it costs little, and one lost leaves its gateway without
// downlinks until its next. Many gateways behind one address (a carrier's
// NAT) would otherwise lose their downlinks to their neighbours' uplinks;
// a flood of keep-alives gains at most that many a window. Admitted, it
// counts against its address's share like any datagram. Past that room, a
// keep-alive that its caller finds its gateway needs (the first, which
// subscribes the gateway to its downlinks, or one before the gateway is
// forgotten) still passes while fewer than `neededKeepalives` have this
// window. Otherwise a cut that began before a fleet's first keep-alives
// were in, or a fleet whose keep-alives come in step, could keep some of
// its gateways without downlinks for as long as the cut lasts. A spray of
// invented identifiers gains at most that many a window.
//
// Not thread-safe: one per socket loop.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "gateway/udp_addr.h"

namespace ferrowick::gateway {

// An IP address alone (IPv4 in IPv6-mapped form), the unit of sharing.
struct IPKey {
  std::array<uint8_t, 16> bytes{};

  static IPKey Of(const UDPAddr& addr);
  bool operator==(const IPKey&) const = default;
};

struct IPKeyHash {
  size_t operator()(const IPKey& k) const noexcept;
};

class FairShare {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    Clock::duration window = std::chrono::milliseconds(20);
    // Datagrams per window that an address always keeps under congestion.
    uint32_t floor = 8;
    // A batch of this share of the batch size or more counts as full.
    double fullBatch = 0.9;
    // Windows with a single sender after which limits no longer apply.
    uint32_t alone = 50;
    // Shares of the receive buffer: at `queueHigh` the loop is in danger;
    // a window whose queue stays below `queueLow` lets limits grow back.
    double queueHigh = 0.5;
    double queueLow = 0.125;
    // A cut leaves this share of what the loop handled in the last window.
    double cutTo = 0.75;
    // Keep-alives per window admitted beyond their addresses' shares, all
    // addresses together.
    uint32_t keepalives = 64;
    // Needed keep-alives per window admitted beyond that, all addresses
    // together.
    uint32_t neededKeepalives = 1024;
  };

  // A socket's receive queue as the kernel reports it (SO_MEMINFO).
  struct Queue {
    uint32_t used = 0;   // bytes held (SK_MEMINFO_RMEM_ALLOC)
    uint32_t size = 0;   // the buffer (SK_MEMINFO_RCVBUF); 0: unknown
    uint32_t drops = 0;  // datagrams the kernel dropped so far (SK_MEMINFO_DROPS)
  };

  FairShare() : FairShare(Options{}) {}
  explicit FairShare(Options options) : options_(options) {}

  // Whether a batch of `received` of at most `batchSize` datagrams is full:
  // the loop then reads its queue for StartBatch.
  bool Full(size_t received, size_t batchSize) const {
    return static_cast<double>(received) >= options_.fullBatch * static_cast<double>(batchSize);
  }

  // Once per receive batch, before its Admit calls: `received` of at most
  // `batchSize` datagrams came in at `now`. `queue` is read right after a
  // full batch; for a batch that is not full it is not looked at (the queue
  // was empty). An unknown queue (size 0) is never taken as danger.
  void StartBatch(Clock::time_point now, size_t received, size_t batchSize, const Queue& queue);

  // True when the datagram from `from` is within its address's share, or
  // is a keep-alive (`keepalive`) within the window's room for them.
  bool Admit(const UDPAddr& from, bool keepalive = false) {
    return Admit(IPKey::Of(from), keepalive);
  }
  bool Admit(const IPKey& ip, bool keepalive = false);

  // For a keep-alive that Admit refused: true, counted as admitted, when
  // `needed()` says its gateway needs it and this window has room for one
  // more such. `needed` is not called once the room is used up.
  template <class Needed>
  bool AdmitNeededKeepalive(Needed&& needed) {
    if (neededAlive_ >= options_.neededKeepalives || !needed()) return false;
    neededAlive_++;
    admitted_++;
    return true;
  }

  // The per-window limit now in force; 0 while nothing is limited.
  uint32_t Limit() const { return limit_; }

  // The address with the most refusals since the last call, and their
  // number (0 when nothing was refused); resets both.
  std::pair<IPKey, uint64_t> TakeBusiest();

 private:
  struct Entry {
    uint64_t window = 0;    // window of `seen` and `admitted`
    uint32_t seen = 0;      // datagrams in that window, admitted or not
    uint32_t admitted = 0;  // of which admitted
    uint32_t lastSeen = 0;  // in the window before it
    uint64_t refused = 0;   // since the last TakeBusiest
  };

  void endWindow(uint64_t elapsed);
  bool danger(const Queue& queue);
  void cut();

  const Options options_;
  std::unordered_map<IPKey, Entry, IPKeyHash> entries_;
  Clock::time_point windowStart_{};
  uint64_t window_ = 1;
  uint64_t admitted_ = 0;      // by all addresses this window
  uint64_t lastAdmitted_ = 0;  // in the window before; 0: none (idle or first)
  uint32_t topSeen_ = 0;       // most seen from one address this window
  uint32_t senders_ = 0;       // addresses seen this window
  uint32_t extraAlive_ = 0;    // keep-alives admitted beyond their shares this window
  uint32_t neededAlive_ = 0;   // needed keep-alives admitted beyond that this window
  uint64_t lastShared_ = 0;    // last window with two senders or more; 0: none yet
  uint32_t limit_ = 0;         // 0: unlimited
  uint64_t lastCut_ = 0;       // window of the last cut
  bool queueLow_ = true;       // the queue stayed below `queueLow` this window
  bool overflowing_ = false;   // at `queueHigh` or the kernel dropping, at the last batch
  double fill_ = 0;            // the queue's share of its buffer at the last full batch
  bool dropped_ = false;       // the kernel dropped since the full batch before it
  double cutFill_ = 0;         // `fill_` at the last cut
  bool haveDrops_ = false;
  uint32_t drops_ = 0;            // the kernel's count at the last full batch
  std::vector<uint32_t> demand_;  // scratch for cut()
  IPKey busiest_{};
  uint64_t busiestRefused_ = 0;
};

}  // namespace ferrowick::gateway
