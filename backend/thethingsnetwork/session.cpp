#include "backend/thethingsnetwork/session.h"

namespace ferrowick::thethingsnetwork {

Session::Session(const lorawan::EUI64& m, std::string i, std::string token,
                 std::optional<GatewayConf> conf, std::shared_ptr<RouterConn> conn, bool held,
                 MonoTime now)
    : mac(m),
      id(std::move(i)),
      client(std::make_shared<GatewayClient>(std::move(conn), id, std::move(token), held)),
      uplink(client->OpenUplink()),
      status(client->OpenStatus()),
      conf_(std::move(conf)),
      lastActive_(now.time_since_epoch().count()) {}

Session::~Session() = default;

std::optional<GatewayConf> Session::Conf() const {
  std::shared_lock lock(confMu_);
  return conf_;
}

void Session::SetConf(GatewayConf conf) {
  std::unique_lock lock(confMu_);
  conf_ = std::move(conf);
}

bool Session::CloseIfIdle(MonoTime cutoff) {
  std::unique_lock lock(liveMu_);
  if (!LooksIdle(cutoff)) return false;
  closing_ = true;
  return true;
}

bool Session::Subscribe(std::shared_ptr<Subscription> sub) {
  std::shared_ptr<Subscription> old;
  bool fresh;
  {
    std::lock_guard lock(subMu_);
    old = std::move(downlink_);
    downlink_ = std::move(sub);
    fresh = !subscribed_;
    subscribed_ = true;
    subscribedFlag_.store(true, std::memory_order_relaxed);
  }
  // A stream left open here would keep delivering every downlink a second
  // time, with nothing left to close it.
  if (old) {
    std::lock_guard lock(old->mu);
    if (old->stream) old->stream->Close();
  }
  return fresh;
}

bool Session::Unsubscribe() {
  std::shared_ptr<Subscription> sub;
  bool was;
  {
    std::lock_guard lock(subMu_);
    sub = downlink_;
    was = subscribed_;
    subscribed_ = false;
    subscribedFlag_.store(false, std::memory_order_relaxed);
  }
  if (sub) {
    std::lock_guard lock(sub->mu);
    if (sub->stream) sub->stream->Close();
  }
  return was;
}

void Session::BeginClose() {
  uplink->BeginClose();
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(subMu_);
    sub = downlink_;
  }
  if (sub) {
    std::lock_guard lock(sub->mu);
    if (sub->stream) sub->stream->Close();
  }
  status->BeginClose();
}

void Session::FinishClose(std::chrono::steady_clock::time_point deadline) {
  uplink->FinishClose(deadline);
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(subMu_);
    sub = downlink_;
  }
  if (sub) {
    std::lock_guard lock(sub->mu);
    if (sub->stream) sub->stream->Wait();
  }
  status->FinishClose(deadline);
  client->Close();
}

}  // namespace ferrowick::thethingsnetwork
