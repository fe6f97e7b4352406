#pragma once

// Time on air of one radio frame, from what the packet model records of it.
// Pure functions: no clock, no state; any thread may call them.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "api/gw/packet.h"
#include "common/error.h"
#include "common/result.h"
#include "lorawan/band/data_rate.h"

namespace ferrowick::gw {

// The reasons a frame's time on air cannot be known; compared by identity.
extern const Error ErrAirtimeModulation;    // neither LoRa nor FSK
extern const Error ErrAirtimeSpreadFactor;  // LoRa spreading factor outside 7 to 12
extern const Error ErrAirtimeBandwidth;     // LoRa bandwidth not 125, 250 or 500 kHz
extern const Error ErrAirtimeCodeRate;      // LoRa coding rate not one of 4/5 to 4/8
extern const Error ErrAirtimeBitRate;       // FSK bit rate not positive
extern const Error ErrAirtimePayload;       // payload longer than 255 bytes

// Time on air of a frame of `payloadSize` bytes, with (`crc`) or without the
// physical-layer CRC.
//
// LoRa: 8 preamble symbols, explicit header, low-data-rate optimisation at
// SF11 and SF12 on 125 kHz, exact to the nanosecond. `codeRate` is "4/5" to
// "4/8"; it is not read for FSK.
// FSK: the bits of preamble (5 bytes), sync word (3), length (1), payload
// and CRC (2, when `crc`) over the bit rate, rounded to the nearest
// nanosecond.
//
// Fails with one of the errors above.
[[nodiscard]] Result<std::chrono::nanoseconds> TimeOnAir(const band::DataRate& rate,
                                                         std::string_view codeRate,
                                                         size_t payloadSize, bool crc);

// An uplink's time on air: its PHY payload as received, with a CRC unless the
// gateway reported none (CRC status 0; a failed CRC was still on air).
[[nodiscard]] Result<std::chrono::nanoseconds> TimeOnAir(const RXPacketBytes& packet);

// A downlink's time on air, `crc` telling whether the gateway was asked to
// send the physical-layer CRC.
[[nodiscard]] Result<std::chrono::nanoseconds> TimeOnAir(const TXPacketBytes& packet, bool crc);

}  // namespace ferrowick::gw
