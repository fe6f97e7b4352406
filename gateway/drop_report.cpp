/*
 * Socket loops' offers merge into one busiest address under a lock, and running drop counters
 * become per-interval differences for a log line. An offer that gets the lock counts towards the
 * busiest address even when no report is due yet.
 */
#include "gateway/drop_report.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/log.h"

namespace ferrowick::gateway {

namespace {

struct IPText {
  IPKey ip;
  std::string String() const {
    UDPAddr a;
    auto& s = reinterpret_cast<sockaddr_in6&>(a.storage);
    // The key holds IPv4 in mapped form, so one family covers both.
    s.sin6_family = AF_INET6;
    std::memcpy(&s.sin6_addr, ip.bytes.data(), 16);
    a.length = sizeof s;
    return a.IPString();
  }
};

}  // namespace

void DropReport::Offer(std::chrono::steady_clock::time_point now, const IPKey& busiest, uint64_t refused) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (refused != 0 && busiest == busiest_) {
    busiestRefused_ += refused;
  } else if (refused > busiestRefused_) {
    // The newcomer replaces the count, not adds to it: with A at 5, B offering 7 leaves B at 7,
    // and A's 5 are forgotten.
    busiest_ = busiest;
    busiestRefused_ = refused;
  }
  // Returning before `reported_` changes leaves these drops for the next report.
  if (now - last_ < std::chrono::seconds(1)) return;
  uint64_t delta[static_cast<size_t>(DropReason::Count)];
  uint64_t total = 0;
  for (size_t i = 0; i < std::size(delta); i++) {
    uint64_t v = counters_.datagramsDropped[static_cast<DropReason>(i)].Value();
    delta[i] = v - reported_[i];
    reported_[i] = v;
    total += delta[i];
  }
  last_ = now;
  if (total == 0) return;
  using R = DropReason;
  auto n = [&](R r) { return delta[static_cast<size_t>(r)]; };
  if (busiestRefused_ != 0)
    log::Warning("gateway: datagrams dropped", log::F("backlog", n(R::Backlog)), log::F("fair_share", n(R::FairShare)),
                 log::F("new_gateway_limit", n(R::NewGatewayLimit)), log::F("malformed", n(R::Malformed)),
                 log::F("busiest", IPText{busiest_}), log::F("busiest_dropped", busiestRefused_));
  else
    log::Warning("gateway: datagrams dropped", log::F("backlog", n(R::Backlog)), log::F("fair_share", n(R::FairShare)),
                 log::F("new_gateway_limit", n(R::NewGatewayLimit)), log::F("malformed", n(R::Malformed)));
  // `busiest_` may stay: at count zero, any nonzero offer sets both afresh.
  busiestRefused_ = 0;
}

}  // namespace ferrowick::gateway
