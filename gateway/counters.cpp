/*
 * Maps the error text of a TX_ACK to its counter slot through a fixed table.
 */
#include "gateway/counters.h"

#include <array>
#include <utility>

namespace ferrowick::gateway {

TXACKError TXACKErrorFromText(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, TXACKError>, 8> known = {{
      {"NONE", TXACKError::None},
      {"TOO_LATE", TXACKError::TooLate},
      {"TOO_EARLY", TXACKError::TooEarly},
      {"COLLISION_PACKET", TXACKError::CollisionPacket},
      {"COLLISION_BEACON", TXACKError::CollisionBeacon},
      {"TX_FREQ", TXACKError::TXFreq},
      {"TX_POWER", TXACKError::TXPower},
      {"GPS_UNLOCKED", TXACKError::GPSUnlocked},
  }};
  for (const auto& [name, e] : known)
    if (name == text) return e;
  // Text that equals no entry exactly, such as lowercase "none", is counted as Other instead of
  // being reported as an error.
  return TXACKError::Other;
}

}  // namespace ferrowick::gateway
