#pragma once

// The frame header of data frames: FCtrl and FHDR. (DevAddr lives in
// dev_addr.h.)

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "lorawan/dev_addr.h"
#include "lorawan/mac_commands.h"

namespace ferrowick::lorawan {

// The frame control byte; the same layout serves both directions.
class FCtrl {
 public:
  bool ADR = false;
  bool ADRACKReq = false;
  bool ACK = false;
  bool FPending = false;

  // The FOpts length found on the wire by the decoder. Encoders of a frame
  // header compute the length from the encoded commands instead.
  uint8_t FOptsLen() const { return fOptsLen; }

  // Fails with "lorawan: max value of FOptsLen is 15".
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  // Exactly one byte, else "lorawan: 1 byte of data is expected".
  Error UnmarshalBinary(std::span<const uint8_t> data);

 private:
  friend struct FHDR;
  [[nodiscard]] Result<uint8_t> marshalByte() const;
  uint8_t flagBits() const;  // bits 7-4
  void unmarshalByte(uint8_t b);

  uint8_t fOptsLen = 0;
};

struct FHDR {
  lorawan::DevAddr DevAddr;
  lorawan::FCtrl FCtrl;
  // The full frame counter; only its low 16 bits travel, and the decoder
  // leaves the upper 16 bits 0 (a receiver that tracks them sets them before
  // checking the MIC or decrypting).
  uint32_t FCnt = 0;
  std::vector<MACCommand> FOpts;

  // DevAddr, FCtrl (with the length of the encoded FOpts), FCnt and FOpts.
  // Fails with a command's error unchanged or
  // "lorawan: max number of FOpts bytes is 15".
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  Error AppendBinary(std::vector<uint8_t>& out) const;

  // All bytes after the first 7 are taken as FOpts commands (appended to
  // FOpts). Fails with "lorawan: at least 7 bytes are expected" or
  // "lorawan: not enough remaining bytes"; a command that does not decode
  // ends the walk with a warning line on the plain logger and success.
  Error UnmarshalBinary(bool uplink, std::span<const uint8_t> data);

 private:
  friend class MACPayload;
  // The 7 fixed bytes, with `optsLen` as the FOpts length, at `h`.
  void writeHeader(uint8_t* h, uint8_t optsLen) const;
};

}  // namespace ferrowick::lorawan
