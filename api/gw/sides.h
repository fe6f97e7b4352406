#pragma once

// What the service entry needs of the two backends: the TTN side and the
// gateway side. Each backend implements its side, the service entry's pumps
// and callbacks join them, and neither backend sees the other.

#include <cstddef>
#include <cstdint>
#include <string_view>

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
  virtual Error Close() = 0;
};

}  // namespace ferrowick::gw
