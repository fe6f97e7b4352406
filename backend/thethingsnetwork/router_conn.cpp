#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/queue_gatherer.h"
#include "common/grpc_deadline.h"

namespace ferrowick::thethingsnetwork {

using namespace std::chrono_literals;

RouterConn::RouterConn(std::shared_ptr<grpc::Channel> channel, ClientOptions options,
                       std::shared_ptr<internal::StreamQueues> queues, std::string name)
    : channel_(std::move(channel)),
      stub_(router::Router::NewStub(channel_)),
      uplinkMethod_("/router.Router/Uplink", grpc::internal::RpcMethod::CLIENT_STREAMING, channel_),
      statusMethod_("/router.Router/GatewayStatus", grpc::internal::RpcMethod::CLIENT_STREAMING,
                    channel_),
      options_(std::move(options)),
      queues_(queues ? std::move(queues) : std::make_shared<internal::StreamQueues>(options_.heartbeats)),
      name_(std::move(name)) {
  observe(channel_->GetState(false));
  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

RouterConn::~RouterConn() { Close(); }

internal::GatheredQueue* RouterConn::EventQueue(StreamKind kind) {
  return (kind == StreamKind::Uplink ? queues_->uplink : queues_->status).Next();
}

void RouterConn::Close() {
  // The channel goes when its last call has ended; the stub stays valid for
  // streams that are still winding down.
  closed_.store(true, std::memory_order_release);
  watcher_.request_stop();
  // The last stream to let go of the connection may do so on the watcher's
  // own thread only if the watcher held it, which it does not.
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void RouterConn::observe(grpc_connectivity_state state) {
  const bool up = state == GRPC_CHANNEL_READY;
  const bool odd = epoch_.load(std::memory_order_relaxed) % 2 == 1;
  if (up != odd) epoch_.fetch_add(1, std::memory_order_acq_rel);
  up_.store(up, std::memory_order_release);
}

void RouterConn::watch(std::stop_token stop) {
  std::unique_ptr<Heartbeat> beat;
  if (options_.heartbeats) beat = options_.heartbeats->Register(name_);
  Duration bound = 250ms;
  if (beat) bound = std::min(bound, beat->WaitBound());
  grpc_connectivity_state state = channel_->GetState(false);
  while (!stop.stop_requested()) {
    // Real time: gRPC's deadlines are on the wall clock it reads itself.
    if (channel_->WaitForStateChange(state, GRPCDeadlineAfter(bound))) {
      const grpc_connectivity_state now = channel_->GetState(false);
      // Ready again by the time it is looked at: a connection drained with a
      // GOAWAY is replaced within a round trip when calls are waiting, and
      // the calls on the old one must still learn that it is going.
      if (state == GRPC_CHANNEL_READY && now == GRPC_CHANNEL_READY) observe(GRPC_CHANNEL_IDLE);
      state = now;
    }
    observe(state);
    if (beat) beat->Beat();
  }
}

}  // namespace ferrowick::thethingsnetwork
