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

void FairShare::StartBatch(Clock::time_point now, size_t received, size_t batchSize) {
  if (now - windowStart_ >= options_.window) {
    endWindow();
    windowStart_ = now;
  }
  batches_++;
  if (static_cast<double>(received) >= options_.fullBatch * static_cast<double>(batchSize)) fullBatches_++;
}

void FairShare::endWindow() {
  bool congested = batches_ > 0 && fullBatches_ * 10 >= batches_ * 9;
  if (congested) {
    // Cut hard: a receive buffer fills in tens of milliseconds under a
    // flood, and whatever it drops is dropped blindly.
    uint32_t from = limit_ == 0 ? topCount_ : limit_;
    limit_ = std::max(options_.floor, from / 4);
  } else if (limit_ != 0) {
    // Grow back gently; lift the limit once it no longer holds anyone back.
    uint32_t grown = limit_ + limit_ / 8 + options_.floor;
    limit_ = grown > topCount_ * 2 + options_.floor ? 0 : grown;
  }
  if (senders_ >= 2) lastShared_ = window_;
  window_++;
  batches_ = fullBatches_ = 0;
  topCount_ = 0;
  senders_ = 0;
  // Addresses idle for a whole window are forgotten, so that the table is
  // as large as the set of recent senders, not of all senders ever.
  if (entries_.size() > 1024)
    std::erase_if(entries_, [&](const auto& e) { return e.second.window + 1 < window_ && e.second.refused == 0; });
}

bool FairShare::Admit(const IPKey& ip) {
  Entry& e = entries_[ip];
  if (e.window != window_) {
    e.window = window_;
    e.count = 0;
    senders_++;
  }
  bool shared = senders_ >= 2 || (lastShared_ != 0 && window_ - lastShared_ <= options_.alone);
  if (limit_ != 0 && e.count >= limit_ && shared) {
    if (++e.refused > busiestRefused_) {
      busiestRefused_ = e.refused;
      busiest_ = ip;
    }
    return false;
  }
  e.count++;
  topCount_ = std::max(topCount_, e.count);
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
