#pragma once

// The over-the-air activation messages: JoinRequestPayload,
// JoinAcceptPayload and the optional channel list CFList.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "lorawan/dev_addr.h"
#include "lorawan/eui64.h"
#include "lorawan/mac_commands.h"
#include "lorawan/payload.h"

namespace ferrowick::lorawan {

// Five extra channel frequencies (Hz) of a join accept; 16 bytes on the wire.
struct CFList : std::array<uint32_t, 5> {
  // Per frequency in order: "lorawan: frequency must be a multiple of 100",
  // then "lorawan: max value of frequency is 2^24-1".
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  Error AppendBinary(std::vector<uint8_t>& out) const;
  // Exactly 16 bytes, else "lorawan: 16 bytes of data are expected"; the
  // reserved last byte is ignored.
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

// Multi-byte fields hold their bytes most significant first, as EUI64 and
// DevAddr do; the wire form reverses each of them.
class JoinRequestPayload final : public Payload {
 public:
  EUI64 AppEUI;
  EUI64 DevEUI;
  std::array<uint8_t, 2> DevNonce{};

  // 18 bytes. Never fails.
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  // Exactly 18 bytes, else "lorawan: 18 bytes of data are expected"; the
  // direction is ignored.
  Error UnmarshalBinary(bool uplink, std::span<const uint8_t> data) override;
};

// The plaintext join accept (the PHY payload decoder keeps a received one as
// an encrypted DataPayload until DecryptJoinAcceptPayload).
class JoinAcceptPayload final : public Payload {
 public:
  std::array<uint8_t, 3> AppNonce{};
  std::array<uint8_t, 3> NetID{};
  lorawan::DevAddr DevAddr;
  lorawan::DLSettings DLSettings;
  uint8_t RXDelay = 0;  // 0-15 when encoding
  std::optional<lorawan::CFList> CFList;

  // 12 bytes, or 28 with a CFList. Fails with
  // "lorawan: the max value of RXDelay is 15" (tested first), the DLSettings
  // errors, or the CFList's error.
  Error AppendBinary(std::vector<uint8_t>& out) const override;

  // 12 or 28 bytes, else "lorawan: 12 or 28 bytes of data are expected
  // (28 bytes if CFList is present)" and nothing changes. RXDelay takes the
  // whole byte unmasked. A 12-byte input leaves a CFList already held in
  // place: decode into a fresh record. The direction is ignored.
  Error UnmarshalBinary(bool uplink, std::span<const uint8_t> data) override;
};

}  // namespace ferrowick::lorawan
