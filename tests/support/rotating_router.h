#pragma once

// A router on loopback that ends each connection once it is `maxAge` old
// (gRPC's own jitter of a tenth either way) with a GOAWAY, and lets the
// calls open on it go on for `grace` more, as gRPC servers behind balancers
// are often set up. Its calls are read to their end, but for the first
// uplink call when it is made holding: that one is held (HoldUntilCancelled). It keeps the uplinks' payloads in
// the order read and the peers it was called from, one per connection.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/grpc_deadline.h"
#include "proto/router.grpc.pb.h"
#include "tests/support/holding_router.h"

namespace ferrowick::thethingsnetwork::testing_support {

class RotatingRouter final : public router::Router::Service {
 public:
  // Listens on a free loopback port; Addr() is empty if it could not.
  RotatingRouter(std::chrono::milliseconds maxAge, std::chrono::milliseconds grace, bool holding = false)
      : holding_(holding) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_MS, static_cast<int>(maxAge.count()));
    b.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_AGE_GRACE_MS, static_cast<int>(grace.count()));
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    if (server_ && port > 0) addr_ = "127.0.0.1:" + std::to_string(port);
  }
  ~RotatingRouter() override {
    if (server_) server_->Shutdown(GRPCDeadlineNow());
  }

  const std::string& Addr() const { return addr_; }
  std::vector<std::string> Read() {
    std::lock_guard lock(mu_);
    return read_;
  }
  // Connections that carried calls.
  size_t Connections() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

  grpc::Status Uplink(grpc::ServerContext* ctx, grpc::ServerReader<router::UplinkMessage>* reader,
                      google::protobuf::Empty*) override {
    called(*ctx);
    if (holding_ && uplinkCalls_.fetch_add(1) == 0) return HoldUntilCancelled(ctx);
    return ReadUplinks(reader, mu_, read_);
  }

  grpc::Status GatewayStatus(grpc::ServerContext* ctx, grpc::ServerReader<gateway::Status>* reader,
                             google::protobuf::Empty*) override {
    called(*ctx);
    gateway::Status m;
    while (reader->Read(&m)) {
    }
    return grpc::Status::OK;
  }

 private:
  void called(grpc::ServerContext& ctx) {
    std::lock_guard lock(mu_);
    peers_.insert(ctx.peer());
  }

  const bool holding_;
  std::atomic<int> uplinkCalls_{0};
  std::unique_ptr<grpc::Server> server_;
  std::string addr_;
  std::mutex mu_;
  std::vector<std::string> read_;  // guarded by mu_
  std::set<std::string> peers_;    // guarded by mu_
};

}  // namespace ferrowick::thethingsnetwork::testing_support
