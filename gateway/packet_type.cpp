/*
 * Gives each known packet type its name and any other value its number in text form.
 */
#include "gateway/packet_type.h"

namespace ferrowick::gateway {

std::string String(PacketType t) {
  switch (t) {
    case PacketType::PushData: return "PushData";
    case PacketType::PushACK: return "PushACK";
    case PacketType::PullData: return "PullData";
    case PacketType::PullResp: return "PullResp";
    case PacketType::PullACK: return "PullACK";
    case PacketType::TXACK: return "TXACK";
  }
  // A header byte cast to the enum can hold any value: 9 gives "PacketType(9)".
  return "PacketType(" + std::to_string(static_cast<unsigned>(t)) + ")";
}

}  // namespace ferrowick::gateway
