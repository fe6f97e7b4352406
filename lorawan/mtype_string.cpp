/*
 * Turns a message type into text by using its number as an index, so the table must keep the order
 * of the enum values.
 */
#include <array>
#include <string_view>

#include "lorawan/mtype.h"

namespace ferrowick::lorawan {

std::string String(MType t) {
  static constexpr std::array<std::string_view, 8> names{"JoinRequest",
                                                         "JoinAccept",
                                                         "UnconfirmedDataUp",
                                                         "UnconfirmedDataDown",
                                                         "ConfirmedDataUp",
                                                         "ConfirmedDataDown",
                                                         "RFU",
                                                         "Proprietary"};
  auto v = static_cast<uint8_t>(t);
  if (v < names.size()) return std::string(names[v]);
  // Reached for 8 and above, which a cast can produce; 9 gives "MType(9)".
  return "MType(" + std::to_string(v) + ")";
}

}  // namespace ferrowick::lorawan
