#pragma once

// The gateway backend on a loopback port with every queue drained a batch
// at a time, as the service's pumps do: what the benchmarks measure as "the
// UDP path". Exits the benchmark when the backend cannot be built.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/backend.h"

namespace ferrowick::bench {

class DrainedBackend {
 public:
  // The name of the threads that drain the queues; the backend's own
  // threads are named "gw-".
  static constexpr const char* kDrainThreads = "drain";

  // `who` names the benchmark in the error line.
  explicit DrainedBackend(const char* who) {
    auto b = gateway::Backend::NewBackend("127.0.0.1:0", nullptr, nullptr);
    if (!b) {
      std::fprintf(stderr, "%s: %s\n", who, std::string(b.error().Text()).c_str());
      std::exit(1);
    }
    b_ = std::move(*b);
    for (size_t i = 0; i < b_->FrameShards(); i++)
      drains_.emplace_back([this, q = &b_->Frames(i)] {
        std::vector<gw::RXPacketBytes> batch;
        for (; q->TakeBatch(batch, 64); batch.clear()) frames_.fetch_add(batch.size(), std::memory_order_relaxed);
      });
    drains_.emplace_back([q = &b_->Stats()] {
      std::vector<gw::GatewayStatsPacket> batch;
      while (q->TakeBatch(batch, 64)) batch.clear();
    });
    for (auto& t : drains_) pthread_setname_np(t.native_handle(), kDrainThreads);
  }
  ~DrainedBackend() {
    (void)b_->Close();
    for (size_t i = 0; i < b_->FrameShards(); i++) b_->Frames(i).Close();
    b_->Stats().Close();
    for (auto& t : drains_) t.join();
  }
  DrainedBackend(const DrainedBackend&) = delete;
  DrainedBackend& operator=(const DrainedBackend&) = delete;

  std::string Addr() const { return b_->LocalAddr().String(); }
  const gateway::Backend& Backend() const { return *b_; }
  // Frames taken from the queues so far.
  uint64_t Frames() const { return frames_.load(); }

 private:
  std::unique_ptr<gateway::Backend> b_;
  std::vector<std::thread> drains_;
  std::atomic<uint64_t> frames_{0};
};

}  // namespace ferrowick::bench
