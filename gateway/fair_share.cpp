#include "gateway/fair_share.h"

#include <algorithm>
#include <cstring>

namespace ferrowick::gateway {

IPKey IPKey::Of(const UDPAddr& addr) {
  IPKey k;
  if (addr.Family() == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(addr.storage);
    k.bytes[10] = 0xff;
    k.bytes[11] = 0xff;
    std::memcpy(k.bytes.data() + 12, &a.sin_addr, 4);
  } else if (addr.Family() == AF_INET6) {
    auto& a = reinterpret_cast<const sockaddr_in6&>(addr.storage);
    std::memcpy(k.bytes.data(), &a.sin6_addr, 16);
  }
  return k;
}

size_t IPKeyHash::operator()(const IPKey& k) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, k.bytes.data(), 8);
  std::memcpy(&b, k.bytes.data() + 8, 8);
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

void FairShare::StartBatch(Clock::time_point now, size_t received, size_t batchSize,
                           const Queue& queue) {
  auto since = now - windowStart_;
  if (since >= options_.window) {
    endWindow(static_cast<uint64_t>(since / options_.window));
    windowStart_ = now;
  }
  if (!Full(received, batchSize)) {
    overflowing_ = false;  // a batch that is not full emptied the queue
    return;
  }
  if (!danger(queue) || lastCut_ == window_) return;
  // A limit in force that has the queue falling is working: it stays. Cut
  // deeper only while the queue still rises past the last cut's level or
  // the kernel drops.
  if (limit_ == 0 || dropped_ || fill_ > cutFill_) cut();
}

bool FairShare::danger(const Queue& q) {
  if (q.size == 0) {
    overflowing_ = false;
    return false;
  }
  dropped_ = haveDrops_ && q.drops != drops_;
  haveDrops_ = true;
  drops_ = q.drops;
  // Only the queue's level counts, not its growth: a loop short of CPU (or
  // back from being preempted) falls behind and catches up again, and
  // cutting then would drop what it still handles in time.
  fill_ = static_cast<double>(q.used) / static_cast<double>(q.size);
  if (dropped_ || fill_ >= options_.queueLow) queueLow_ = false;
  overflowing_ = dropped_ || fill_ >= options_.queueHigh;
  return overflowing_;
}

void FairShare::cut() {
  // What each address asked and what the loop handled in the last complete
  // window; a flood that began in this window has only this window's counts.
  bool last = lastAdmitted_ != 0;
  uint64_t handled = last ? lastAdmitted_ : admitted_;
  demand_.clear();
  for (const auto& [ip, e] : entries_) {
    uint32_t d = 0;
    if (e.window == window_)
      d = last ? e.lastSeen : e.seen;
    else if (last && e.window + 1 == window_)
      d = e.seen;
    if (d != 0) demand_.push_back(d);
  }
  if (demand_.empty() || handled == 0)
    return;  // nothing to go on yet: the next full batch tries again
  // Water-filling: the level at which the demands, each taken up to the
  // level, add up to the target; addresses below it keep all they sent.
  std::sort(demand_.begin(), demand_.end());
  double left = options_.cutTo * static_cast<double>(handled);
  uint32_t level = demand_.back();
  for (size_t i = 0; i < demand_.size(); i++) {
    double share = left / static_cast<double>(demand_.size() - i);
    if (static_cast<double>(demand_[i]) > share) {
      level = static_cast<uint32_t>(share);
      break;
    }
    left -= demand_[i];
  }
  limit_ = std::max(options_.floor, level);
  lastCut_ = window_;
  cutFill_ = fill_;
}

void FairShare::endWindow(uint64_t elapsed) {
  // A window whose queue stayed low raises the limit, unless it was cut;
  // the limit goes once it would hold nobody back, or after a whole window
  // without a datagram.
  if (limit_ != 0 && queueLow_ && lastCut_ != window_) {
    uint64_t grown = uint64_t{limit_} + limit_ / 8 + options_.floor;
    limit_ = grown > uint64_t{topSeen_} * 2 + options_.floor ? 0 : static_cast<uint32_t>(grown);
  }
  if (elapsed > 1) limit_ = 0;
  if (senders_ >= 2) lastShared_ = window_;
  lastAdmitted_ = elapsed == 1 ? admitted_ : 0;
  window_ += elapsed;
  admitted_ = 0;
  topSeen_ = 0;
  senders_ = 0;
  extraAlive_ = 0;
  neededAlive_ = 0;
  queueLow_ = true;
  // Addresses idle for a whole window are forgotten, so that the table is
  // as large as the set of recent senders, not of all senders ever.
  if (entries_.size() > 1024)
    std::erase_if(entries_, [&](const auto& e) {
      return e.second.window + 1 < window_ && e.second.refused == 0;
    });
}

bool FairShare::Admit(const IPKey& ip, bool keepalive) {
  Entry& e = entries_[ip];
  if (e.window != window_) {
    e.lastSeen = e.window + 1 == window_ ? e.seen : 0;
    e.window = window_;
    e.seen = 0;
    e.admitted = 0;
    senders_++;
  }
  e.seen++;
  topSeen_ = std::max(topSeen_, e.seen);
  bool shared = senders_ >= 2 || (lastShared_ != 0 && window_ - lastShared_ <= options_.alone);
  if (limit_ != 0 && e.admitted >= limit_ && (shared || overflowing_)) {
    if (keepalive && extraAlive_ < options_.keepalives) {
      extraAlive_++;
    } else {
      if (++e.refused > busiestRefused_) {
        busiestRefused_ = e.refused;
        busiest_ = ip;
      }
      return false;
    }
  }
  e.admitted++;
  admitted_++;
  return true;
}

std::pair<IPKey, uint64_t> FairShare::TakeBusiest() {
  auto out = std::make_pair(busiest_, busiestRefused_);
  if (busiestRefused_ != 0)
    for (auto& [ip, e] : entries_) e.refused = 0;
  busiestRefused_ = 0;
  busiest_ = {};
  return out;
}

}  // namespace ferrowick::gateway
