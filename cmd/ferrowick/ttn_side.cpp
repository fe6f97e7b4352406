/*
 * Passes calls made on the TTNSide interface straight through to a thethingsnetwork::Backend that
 * the adapter owns. WrapTTNBackend takes the backend over and returns it behind the interface, so
 * its caller no longer deals with the concrete type. Arguments, errors and the downlink hand-off
 * pass through unchanged, and the adapter adds no locking, so calls from several threads reach the
 * backend just as they were made.
 */
#include "cmd/ferrowick/real_backends.h"

#include "backend/thethingsnetwork/backend.h"
#include "ops/backend_metrics.h"

namespace ferrowick {

namespace {

// Thin forwarding: the run operation sees only the TTNSide seam.
class TTNAdapter final : public TTNSide {
 public:
  // Takes sole ownership. The pointer must not be null, since the methods dereference it without a
  // check.
  explicit TTNAdapter(std::unique_ptr<thethingsnetwork::Backend> b) : b_(std::move(b)) {}
  void SetRxRateLimit(double limit) override { b_->SetRxRateLimit(limit); }
  Error SetAccount(std::string_view server, std::string_view id, std::string_view secret) override {
    return b_->SetAccount(server, id, secret);
  }
  Error AddGateway(std::string_view eui, std::string_view id, std::string_view key,
                   std::string_view token) override {
    return b_->AddGateway(eui, id, key, token);
  }
  void InjectBridge(std::string_view bridge) override { b_->InjectBridge(bridge); }
  void InjectRegion(std::string_view region) override { b_->InjectRegion(region); }
  void InjectRTT(uint32_t rtt) override { b_->InjectRTT(rtt); }
  Error PublishGatewayRX(const lorawan::EUI64& mac, const gw::RXPacketBytes& p) override {
    return b_->PublishGatewayRX(mac, p);
  }
  Error PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket& s) override {
    return b_->PublishGatewayStats(mac, s);
  }
  Error SubscribeGatewayTX(const lorawan::EUI64& mac) override { return b_->SubscribeGatewayTX(mac); }
  Error UnSubscribeGatewayTX(const lorawan::EUI64& mac) override { return b_->UnSubscribeGatewayTX(mac); }
  HandOff<gw::TXPacketBytes>& TXPacketChan() override { return b_->TXPacketChan(); }
  void Close() override { b_->Close(); }
  // Not a plain forward: the backend supplies its counters, and the ops helper registers them.
  ops::Registry::Registration RegisterMetrics(ops::Registry& r) override {
    return ops::RegisterTTNMetrics(r, b_->Counters());
  }

 private:
  std::unique_ptr<thethingsnetwork::Backend> b_;
};

}  // namespace

std::unique_ptr<TTNSide> WrapTTNBackend(std::unique_ptr<thethingsnetwork::Backend> backend) {
  return std::make_unique<TTNAdapter>(std::move(backend));
}

}  // namespace ferrowick
