/*
 * Keeps one gateway's session with the router, from its streams being made to their closing. A
 * downlink waits in the stream's queue until HandOne passes it on, while configuration, lookup ID
 * and liveness each have a lock or atomic of their own. Closing takes two calls in order:
 * BeginClose starts the ends, then FinishClose waits for them and counts what was left.
 */
#include "backend/thethingsnetwork/session.h"

#include "common/check.h"

namespace ferrowick::thethingsnetwork {

void Subscription::Open(const std::function<std::unique_ptr<DownlinkStream>(std::function<void()>)>& open,
                        std::function<void()> notify) {
  MutexLock lock(&mu_);
  stream_ = open(std::move(notify));
}

void Subscription::Close() {
  MutexLock lock(&mu_);
  if (stream_) stream_->Close();
}

void Subscription::Wait() {
  MutexLock lock(&mu_);
  if (stream_) stream_->Wait();
}

bool Subscription::HandOne() {
  std::optional<router::DownlinkMessage> msg;
  {
    MutexLock lock(&mu_);
    if (stream_) msg = stream_->Queue().TryTake();
  }
  // The hand-over runs after mu_ is released, so a slow receiver does not hold up Close or Look.
  if (!msg) return false;
  hand_(mac, *msg);
  return true;
}

size_t Subscription::Discard() {
  MutexLock lock(&mu_);
  size_t n = 0;
  while (stream_ && stream_->Queue().TryTake()) n++;
  return n;
}

std::optional<StreamLook> Subscription::Look() {
  MutexLock lock(&mu_);
  if (!stream_) return std::nullopt;
  return stream_->Look();
}

// Members initialize in the order the header declares them: id must precede client, which copies
// the member, and client must precede the two streams it opens.
Session::Session(const lorawan::EUI64& m, std::string i, std::string token,
                 std::optional<GatewayConf> conf, std::shared_ptr<RouterConn> conn, MonoTime now)
    : mac(m),
      id(std::move(i)),
      client(std::make_shared<GatewayClient>(std::move(conn), id, std::move(token), true)),
      uplink(client->OpenUplink()),
      status(client->OpenStatus()),
      conf_(std::move(conf)),
      lastActive_(now.time_since_epoch().count()) {}

Session::~Session() = default;

void Session::SetConf(GatewayConf conf) {
  WriterMutexLock lock(&confMu_);
  conf_ = std::move(conf);
}

bool Session::SetLookup(AccountLookups::WatchID id) {
  FERROWICK_CHECK(id != 0 && id != kLookupTaken, "a lookup's ID is neither unset nor taken");
  // Only the first ID is stored: after SetLookup(7), SetLookup(9) finds 7 instead of 0 and returns
  // false.
  AccountLookups::WatchID none = 0;
  return lookup_.compare_exchange_strong(none, id, std::memory_order_acq_rel);
}

std::optional<AccountLookups::WatchID> Session::TakeLookup() {
  // The mark is left even when no ID was set, so a SetLookup arriving later fails.
  AccountLookups::WatchID id = lookup_.exchange(kLookupTaken, std::memory_order_acq_rel);
  if (id == 0 || id == kLookupTaken) return std::nullopt;
  return id;
}

bool Session::CloseIfIdle(MonoTime cutoff) {
  WriterMutexLock lock(&liveMu_);
  // Checked under the writer lock because an earlier unlocked look may be out of date; activity
  // exactly at the cutoff still counts as recent.
  if (!LooksIdle(cutoff)) return false;
  closing_ = true;
  return true;
}

std::shared_ptr<Subscription> Session::downlink() {
  MutexLock lock(&subMu_);
  return downlink_;
}

bool Session::Subscribe(std::shared_ptr<Subscription> sub) {
  std::shared_ptr<Subscription> old;
  bool fresh;
  {
    MutexLock lock(&subMu_);
    old = std::move(downlink_);
    downlink_ = std::move(sub);
    // Taken from subscribed_, not from old: after Unsubscribe the closed subscription is still
    // held, yet the next one is fresh.
    fresh = !subscribed_;
    subscribed_ = true;
    subscribedFlag_.store(true, std::memory_order_relaxed);
  }
  // A stream left open here would keep delivering every downlink a second
  // time, with nothing left to close it.
  if (old) old->Close();
  return fresh;
}

bool Session::Unsubscribe() {
  std::shared_ptr<Subscription> sub;
  bool was;
  {
    MutexLock lock(&subMu_);
    // Copied, not moved, so that DownlinkLook and FinishClose still find the closed subscription.
    sub = downlink_;
    was = subscribed_;
    subscribed_ = false;
    subscribedFlag_.store(false, std::memory_order_relaxed);
  }
  if (sub) sub->Close();
  return was;
}

std::optional<StreamLook> Session::DownlinkLook() {
  if (auto sub = downlink()) return sub->Look();
  return std::nullopt;
}

void Session::BeginClose() {
  uplink->BeginClose();
  if (auto sub = downlink()) sub->Close();
  status->BeginClose();
}

Session::Discarded Session::FinishClose(std::chrono::steady_clock::time_point deadline) {
  Discarded d;
  d.uplinks = uplink->FinishClose(deadline);
  if (auto sub = downlink()) sub->Wait();
  d.status = status->FinishClose(deadline);
  // Last, once both send streams have ended and given their counts.
  client->Close();
  return d;
}

}  // namespace ferrowick::thethingsnetwork
