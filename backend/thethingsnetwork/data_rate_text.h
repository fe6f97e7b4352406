#pragma once

// The TTN text form of a LoRa data rate, e.g. "SF7BW125".

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "lorawan/band/data_rate.h"

namespace ferrowick::thethingsnetwork {

inline const Error ErrInvalidDataRate = Error::New("ttn/core: Invalid DataRate");

// Finds "SF(7..12)BW(125|250|500)" anywhere in `text` and returns a LoRa data
// rate with that spreading factor and bandwidth (kHz); else
// ErrInvalidDataRate. Thread-safe.
Result<band::DataRate> ParseDataRate(std::string_view text);

// "SF%dBW%d" of a data rate's spreading factor and bandwidth.
std::string DataRateText(const band::DataRate& dr);

}  // namespace ferrowick::thethingsnetwork
