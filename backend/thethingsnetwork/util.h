#pragma once

#include <string>

namespace ferrowick::thethingsnetwork {

// The identity this process presents to the discovery server:
// "-" + login name (when the user is known), then "@" + host name (when
// known); empty when neither is.
std::string getID();

}  // namespace ferrowick::thethingsnetwork
