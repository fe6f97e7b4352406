#pragma once

// What the service entry needs of the two backends: the TTN side and the
// gateway side. Each backend implements its side, the service entry's pumps
// and callbacks join them, and neither backend sees the other.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/gw/gateway_view.h"
#include "api/gw/packet.h"
#include "common/batch_queue.h"
#include "common/error.h"
#include "common/hand_off.h"
#include "lorawan/eui64.h"

namespace ferrowick::gw {

class TTNSide {
 public:
  virtual ~TTNSide() = default;
  virtual void SetRxRateLimit(double limit) = 0;
  virtual Error SetAccount(std::string_view server, std::string_view clientID,
                           std::string_view clientSecret) = 0;
  virtual Error AddGateway(std::string_view eui, std::string_view id, std::string_view key,
                           std::string_view token) = 0;
  virtual void InjectBridge(std::string_view bridge) = 0;
  virtual void InjectRegion(std::string_view region) = 0;
  virtual void InjectRTT(uint32_t rtt) = 0;
  virtual Error PublishGatewayRX(const lorawan::EUI64& mac, const gw::RXPacketBytes& packet) = 0;
  virtual Error PublishGatewayStats(const lorawan::EUI64& mac, const gw::GatewayStatsPacket& stats) = 0;
  // Called under the gateway registry's write lock: must not block on the network.
  virtual Error SubscribeGatewayTX(const lorawan::EUI64& mac) = 0;
  virtual Error UnSubscribeGatewayTX(const lorawan::EUI64& mac) = 0;
  virtual HandOff<gw::TXPacketBytes>& TXPacketChan() = 0;
  // Whether the router connection is alive as far as the backend can tell
  // (connected, and not found dead by its liveness check); /readyz follows it.
  virtual bool RouterUp() { return true; }
  // The operator's view of the gateway's session; none when it has none (and
  // from a side that keeps no view). Any thread; a copy.
  virtual std::optional<gw::GatewayTTNView> GatewaySession(const lorawan::EUI64& mac) {
    (void)mac;
    return std::nullopt;
  }
  virtual void Close() = 0;
};

class GatewaySide {
 public:
  virtual ~GatewaySide() = default;
  // Frames in shards (each gateway's frames in one, in order) and
  // statistics; a pump per queue keeps each gateway's order.
  virtual size_t FrameShards() = 0;
  virtual BatchQueue<gw::RXPacketBytes>& Frames(size_t shard) = 0;
  virtual BatchQueue<gw::GatewayStatsPacket>& Stats() = 0;
  virtual Error Send(const gw::TXPacketBytes& packet) = 0;
  // The operator's view of every gateway the side knows, in no order, or of
  // one (none when unknown); a side that keeps no view knows none. Any
  // thread; copies.
  virtual std::vector<gw::GatewayUDPView> Gateways() { return {}; }
  virtual std::optional<gw::GatewayUDPView> Gateway(const lorawan::EUI64& mac) {
    (void)mac;
    return std::nullopt;
  }
  virtual Error Close() = 0;
};

// What the operator's pages read of the gateways: each one's view from both
// sides. Any thread.
class GatewayViews {
 public:
  virtual ~GatewayViews() = default;
  // Every gateway, in no order.
  virtual std::vector<gw::GatewayView> All() = 0;
  // One gateway; none when it is not known.
  virtual std::optional<gw::GatewayView> One(const lorawan::EUI64& mac) = 0;
};

// The two sides joined: the gateways the gateway side knows (it admits every
// gateway before the TTN side hears of it), each with its TTN session. Both
// sides must outlive it.
class JoinedGatewayViews final : public GatewayViews {
 public:
  JoinedGatewayViews(GatewaySide& gateway, TTNSide& ttn) : gateway_(gateway), ttn_(ttn) {}

  std::vector<gw::GatewayView> All() override {
    std::vector<gw::GatewayUDPView> gateways = gateway_.Gateways();
    std::vector<gw::GatewayView> views;
    views.reserve(gateways.size());
    for (auto& g : gateways) {
      std::optional<gw::GatewayTTNView> session = ttn_.GatewaySession(g.MAC);
      views.push_back({std::move(g), std::move(session)});
    }
    return views;
  }

  std::optional<gw::GatewayView> One(const lorawan::EUI64& mac) override {
    std::optional<gw::GatewayUDPView> g = gateway_.Gateway(mac);
    if (!g) return std::nullopt;
    return gw::GatewayView{std::move(*g), ttn_.GatewaySession(mac)};
  }

 private:
  GatewaySide& gateway_;
  TTNSide& ttn_;
};

}  // namespace ferrowick::gw
