#pragma once

#include <cstdint>
#include <string>

namespace ferrowick::gateway {

// Type identifier of a packet-forwarder datagram (header byte 3).
enum class PacketType : uint8_t {
  PushData = 0,
  PushACK = 1,
  PullData = 2,
  PullResp = 3,
  PullACK = 4,
  TXACK = 5,
};

// "PushData" ... "TXACK"; any other value gives "PacketType(<n>)".
std::string String(PacketType t);

// Wrapper so that a type can be logged as a bare value (log::F).
struct PacketTypeText {
  PacketType type;
  std::string String() const { return gateway::String(type); }
};

}  // namespace ferrowick::gateway
