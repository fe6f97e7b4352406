#pragma once

// Internal to the client: what a gateway client and the stream handles
// need of a stream's shared state. The states themselves live in
// send_stream.cpp and downlink_stream.cpp; each lives as long as its
// handle, its calls or its timers hold it.

#include <chrono>
#include <memory>
#include <string>

#include "backend/thethingsnetwork/client.h"
#include "backend/thethingsnetwork/stream_cycle.h"

namespace ferrowick::thethingsnetwork::internal {

// Real-time bound of a graceful close; a router that does not answer within
// it gets the call cancelled instead.
inline constexpr auto kCloseGrace = std::chrono::seconds(2);

// One completion-queue event of a send stream: the operation's tag.
class AsyncOp {
 public:
  virtual void done(bool ok) = 0;

 protected:
  ~AsyncOp() = default;
};

// A stream's state in the words of the operator's view (StreamLook).
inline const char* StateName(StreamCycle::State s) {
  switch (s) {
    case StreamCycle::State::Idle: return "idle";
    case StreamCycle::State::Opening: return "opening";
    case StreamCycle::State::Open: return "open";
    case StreamCycle::State::Backoff: return "backing off";
    case StreamCycle::State::Closed: return "closed";
  }
  return "closed";
}

class StreamState {
 public:
  virtual ~StreamState() = default;
  // Opens the stream's call (first attempt, or a reopening).
  virtual void startAttempt() = 0;
  // Stops the stream for good without waiting on the network.
  virtual void beginClose() = 0;
  // Waits until the call has ended, cancelling it at `deadline`; returns
  // how many messages the stream held that it could not deliver.
  virtual size_t finishClose(std::chrono::steady_clock::time_point deadline) = 0;
  void close() {
    beginClose();
    (void)finishClose(std::chrono::steady_clock::now() + kCloseGrace);
  }
  // Copies out where the stream is, under its lock.
  virtual StreamLook look() = 0;
};

class SendState : public StreamState, public std::enable_shared_from_this<SendState> {
 public:
  virtual bool cancelIfStalled() = 0;
};

class DownlinkState : public StreamState {
 public:
  DownlinkQueue queue;
};

// `method` is one of the connection's (RouterConn::Method) and outlives the
// state.
template <class Msg>
std::shared_ptr<SendState> NewSendState(std::shared_ptr<RouterConn> conn,
                                        std::weak_ptr<GatewayClient> client, std::string id,
                                        const char* name, StreamKind kind,
                                        const grpc::internal::RpcMethod& method);

std::shared_ptr<DownlinkState> NewDownlinkState(std::shared_ptr<RouterConn> conn,
                                                std::weak_ptr<GatewayClient> client, std::string id);

}  // namespace ferrowick::thethingsnetwork::internal
