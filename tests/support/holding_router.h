#pragma once

// A router on loopback that takes the first uplink call and never reads
// from it, so that the call's flow-control window fills and its writes stop
// completing, as a router that has stopped serving a stream would leave
// them. The calls after it are read as usual.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/counter.h"
#include "proto/router.grpc.pb.h"
#include "common/grpc_deadline.h"

namespace ferrowick::thethingsnetwork::testing_support {

// A call held as a router that has stopped serving it leaves it: never read
// nor answered until the client cancels it, at most a minute.
inline grpc::Status HoldUntilCancelled(grpc::ServerContext* ctx) {
  for (int i = 0; i < 6000 && !ctx->IsCancelled(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return grpc::Status::CANCELLED;
}

// Reads an uplink call to its end, keeping the payloads in `read` in order.
inline grpc::Status ReadUplinks(grpc::ServerReader<router::UplinkMessage>* reader, std::mutex& mu,
                                std::vector<std::string>& read) {
  router::UplinkMessage m;
  while (reader->Read(&m)) {
    std::lock_guard lock(mu);
    read.push_back(m.payload());
  }
  return grpc::Status::OK;
}

class HoldingRouter final : public router::Router::Service {
 public:
  // Listens on a free loopback port; Addr() is empty if it could not.
  HoldingRouter() {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Without the bandwidth probe the windows stay at gRPC's initial 64 KiB
    // instead of growing with what arrives.
    b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
    if (server_ && port > 0) addr_ = "127.0.0.1:" + std::to_string(port);
  }
  ~HoldingRouter() override {
    if (server_) server_->Shutdown(GRPCDeadlineNow());
  }

  const std::string& Addr() const { return addr_; }
  int Calls() const { return calls_.load(); }
  // The payloads read from the calls after the first, in order.
  std::vector<std::string> Read() {
    std::lock_guard lock(mu_);
    return read_;
  }

  grpc::Status Uplink(grpc::ServerContext* ctx, grpc::ServerReader<router::UplinkMessage>* reader,
                      google::protobuf::Empty*) override {
    if (calls_.fetch_add(1) == 0) return HoldUntilCancelled(ctx);
    return ReadUplinks(reader, mu_, read_);
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  std::string addr_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::string> read_;  // guarded by mu_
};

// Waits (real time, at most 10 s) until the held call has taken all it will:
// `written` (the client's count of completed writes) is above zero and has
// not moved for a quarter of a second. A test that moves its clock before
// then would see the last write issued at the later time.
inline bool WaitUntilHeld(const Counter& written) {
  uint64_t last = 0;
  int still = 0;
  for (int i = 0; i < 200 && still < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t now = written.Value();
    still = now > 0 && now == last ? still + 1 : 0;
    last = now;
  }
  return still >= 5;
}

}  // namespace ferrowick::thethingsnetwork::testing_support
