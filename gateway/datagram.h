#pragma once

// The six packet-forwarder datagrams. Each record writes its exact bytes
// (MarshalBinary, which never changes the record) and reads them back
// (UnmarshalBinary, meant for a fresh record).
//
// Readers check, in this order and storing nothing before all three pass:
// the length (per-type message), byte 3 against the type ("gateway:
// identifier mismatch (..._DATA expected)"), and byte 0 against versions 1
// and 2 (ErrInvalidProtocolVersion). A JSON body that does not decode fails
// with the JSON reader's error after the header fields have been stored.
//
// Writers do not check ProtocolVersion. Stateless; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "gateway/packet_type.h"
#include "gateway/structs.h"
#include "lorawan/eui64.h"

namespace ferrowick::gateway {

// "gateway: invalid protocol version"; compared by identity.
extern const Error ErrInvalidProtocolVersion;

// The gateway identifier in bytes 4 to 11 of a PUSH_DATA, PULL_DATA or
// TX_ACK, for a look before the datagram is read (nothing else is checked);
// none when it is shorter.
std::optional<lorawan::EUI64> GatewayMACOf(std::span<const uint8_t> data);

struct PushDataPacket {
  uint8_t ProtocolVersion = 0;
  uint16_t RandomToken = 0;
  lorawan::EUI64 GatewayMAC;
  PushDataPayload Payload;

  // Fails with the JSON writer's error.
  Result<std::vector<uint8_t>> MarshalBinary() const;
  // At least 13 bytes.
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

struct PushACKPacket {
  uint8_t ProtocolVersion = 0;
  uint16_t RandomToken = 0;

  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

struct PullDataPacket {
  uint8_t ProtocolVersion = 0;
  uint16_t RandomToken = 0;
  std::array<uint8_t, 8> GatewayMAC{};

  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

struct PullRespPacket {
  uint8_t ProtocolVersion = 0;
  uint16_t RandomToken = 0;
  PullRespPayload Payload;

  // Version 1 forwarders expect a zero token: bytes 1-2 are written 0 then.
  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

struct PullACKPacket {
  uint8_t ProtocolVersion = 0;
  uint16_t RandomToken = 0;

  std::vector<uint8_t> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

struct TXACKPacket {
  uint8_t ProtocolVersion = 0;
  uint16_t RandomToken = 0;
  lorawan::EUI64 GatewayMAC;
  std::optional<TXACKPayload> Payload;  // absent: a 12-byte datagram

  Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

}  // namespace ferrowick::gateway
