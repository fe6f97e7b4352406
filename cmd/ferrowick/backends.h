#pragma once

// What the run operation needs of the two backends, so that it can be
// tested with fakes and so that neither backend sees the other.

#include <functional>
#include <memory>
#include <string_view>

#include "api/gw/packet.h"
#include "common/batch_queue.h"
#include "common/error.h"
#include "common/hand_off.h"
#include "common/result.h"
#include "lorawan/eui64.h"
#include "ops/registry.h"

namespace ferrowick {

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
  virtual void Close() = 0;
  // Adds the backend's counters to `metrics`; the registration must end
  // before the backend does.
  virtual ops::Registry::Registration RegisterMetrics(ops::Registry&) { return {}; }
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
  virtual Error Close() = 0;
  // As TTNSide::RegisterMetrics.
  virtual ops::Registry::Registration RegisterMetrics(ops::Registry&) { return {}; }
};

using GatewayCallback = std::function<Error(const lorawan::EUI64&)>;

// Builds the backends; the real one lives in real_backends.cpp.
class BackendFactory {
 public:
  virtual ~BackendFactory() = default;
  virtual Result<std::unique_ptr<TTNSide>> NewTTNBackend(std::string_view discoveryServer,
                                                         std::string_view router) = 0;
  // `sockets`: how many sockets share the address; 0 lets the backend choose.
  virtual Result<std::unique_ptr<GatewaySide>> NewGatewayBackend(std::string_view bind, size_t sockets,
                                                                 GatewayCallback onNew,
                                                                 GatewayCallback onDelete) = 0;
};

}  // namespace ferrowick
