/*
 * Puts a gateway::Backend behind the GatewaySide interface by passing each call straight on. The
 * adapter owns the backend, so destroying the one destroys the other.
 */
#include "cmd/ferrowick/real_backends.h"

#include "gateway/backend.h"
#include "ops/backend_metrics.h"

namespace ferrowick {

namespace {

// Thin forwarding: the run operation sees only the GatewaySide seam.
class GatewayAdapter final : public GatewaySide {
 public:
  explicit GatewayAdapter(std::unique_ptr<gateway::Backend> b) : b_(std::move(b)) {}
  size_t FrameShards() override { return b_->FrameShards(); }
  BatchQueue<gw::RXPacketBytes>& Frames(size_t shard) override { return b_->Frames(shard); }
  BatchQueue<gw::GatewayStatsPacket>& Stats() override { return b_->Stats(); }
  Error Send(const gw::TXPacketBytes& p) override { return b_->Send(p); }
  Error Close() override { return b_->Close(); }
  ops::Registry::Registration RegisterMetrics(ops::Registry& r) override {
    return ops::RegisterGatewayMetrics(r, b_->Counters());
  }

 private:
  std::unique_ptr<gateway::Backend> b_;
};

}  // namespace

// Takes over the backend, which must not be null: the adapter uses it without a check.
std::unique_ptr<GatewaySide> WrapGatewayBackend(std::unique_ptr<gateway::Backend> backend) {
  return std::make_unique<GatewayAdapter>(std::move(backend));
}

}  // namespace ferrowick
