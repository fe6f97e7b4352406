/*
 * Opens a gateway's uplink, status and downlink streams on a shared router connection and decides
 * when they start and end. The caller owns each stream through the returned handle, while the
 * client keeps weak references, enough to reach the live ones in Close. As long as the client is
 * held, starts are collected and Release runs them. Stream states are called with mu_ free,
 * because starting a call comes back through addMetadata, which locks it.
 */
#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/stream_state.h"

namespace ferrowick::thethingsnetwork {

GatewayClient::GatewayClient(std::shared_ptr<RouterConn> conn, std::string id, std::string token,
                             bool held)
    : conn_(std::move(conn)), id_(std::move(id)), token_(std::move(token)), held_(held) {}

// A second Release finds held_ false and does nothing. A stream opened after the swap starts
// itself in adopt, so no start is lost or run twice.
void GatewayClient::Release() {
  std::vector<std::function<void()>> starts;
  {
    MutexLock lock(&mu_);
    if (!held_) return;
    held_ = false;
    starts.swap(heldStarts_);
  }
  for (auto& start : starts) start();
}

// Reaches only calls whose metadata is added afterwards; a call already started keeps the token it
// was given.
void GatewayClient::SetToken(std::string_view token) {
  MutexLock lock(&mu_);
  token_ = token;
}

std::string GatewayClient::Token() {
  MutexLock lock(&mu_);
  return token_;
}

void GatewayClient::addMetadata(grpc::ClientContext& ctx) {
  MutexLock lock(&mu_);
  ctx.AddMetadata("id", id_);
  ctx.AddMetadata("token", token_);
}

template <class State, class Base>
void GatewayClient::adopt(const std::shared_ptr<State>& state,
                          std::vector<std::weak_ptr<Base>> GatewayClient::*streams) {
  bool closed, held;
  {
    MutexLock lock(&mu_);
    // Read under the same lock that registers the state: either Close finds the stream in the
    // list, or the stream sees closed_ here and is closed below.
    closed = closed_;
    held = held_ && !closed;
    // Streams come and go, so entries of destroyed ones are dropped here to keep the list from
    // growing.
    std::erase_if(this->*streams, [](auto& w) { return w.expired(); });
    (this->*streams).push_back(state);
    if (held) {
      // Held weakly, so a stream destroyed before Release is neither kept alive nor started.
      std::weak_ptr<State> weak = state;
      heldStarts_.push_back([weak] {
        if (auto s = weak.lock()) s->startAttempt();
      });
    }
  }
  if (closed) state->close();
  else if (!held) state->startAttempt();
}

template <class Msg>
std::unique_ptr<SendStream<Msg>> GatewayClient::openSend(const char* name, StreamKind kind) {
  auto state = internal::NewSendState<Msg>(conn_, weak_from_this(), id_, name, kind, conn_->Method(kind));
  adopt(state, &GatewayClient::sends_);
  return std::unique_ptr<SendStream<Msg>>(new SendStream<Msg>(state));
}

std::unique_ptr<UplinkStream> GatewayClient::OpenUplink() {
  return openSend<router::UplinkMessage>("Uplink", StreamKind::Uplink);
}

std::unique_ptr<StatusStream> GatewayClient::OpenStatus() {
  return openSend<gateway::Status>("GatewayStatus", StreamKind::Status);
}

std::unique_ptr<DownlinkStream> GatewayClient::OpenDownlink(std::function<void()> notify) {
  auto state = internal::NewDownlinkState(conn_, weak_from_this(), id_);
  // Set before adopt, which may start the call at once: the queue reads notify_ without a lock.
  state->queue.notify_ = std::move(notify);
  adopt(state, &GatewayClient::downs_);
  return std::unique_ptr<DownlinkStream>(new DownlinkStream(state));
}

void GatewayClient::Close() {
  std::vector<std::shared_ptr<internal::SendState>> sends;
  std::vector<std::shared_ptr<internal::DownlinkState>> downs;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    for (auto& w : sends_) if (auto s = w.lock()) sends.push_back(s);
    for (auto& w : downs_) if (auto s = w.lock()) downs.push_back(s);
  }
  // All streams begin closing before the first wait, so they wind down side by side and share one
  // deadline instead of each getting a fresh grace.
  for (auto& s : sends) s->beginClose();
  for (auto& d : downs) d->beginClose();
  auto deadline = std::chrono::steady_clock::now() + internal::kCloseGrace;
  for (auto& s : sends) (void)s->finishClose(deadline);
  for (auto& d : downs) (void)d->finishClose(deadline);
}

}  // namespace ferrowick::thethingsnetwork
