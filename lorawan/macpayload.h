#pragma once

// MACPayload: the payload of a data frame (frame header, port, frame payload).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "lorawan/fhdr.h"
#include "lorawan/payload.h"

namespace ferrowick::lorawan {

class MACPayload final : public Payload {
 public:
  lorawan::FHDR FHDR;
  std::optional<uint8_t> FPort;  // absent and 0 are different states
  // After decoding: empty, or one DataPayload; after
  // decodeFRMPayloadToMACCommands: MACCommand objects. A sender may fill it
  // with either. Owned by the record.
  std::vector<std::unique_ptr<Payload>> FRMPayload;

  MACPayload() = default;
  MACPayload(MACPayload&&) = default;
  MACPayload& operator=(MACPayload&&) = default;
  // Keeps the buffer of FRMPayload for the next frame decoded on this thread
  // (spare_vectors.h).
  ~MACPayload() override;

  // One for every data frame: the memory is reused per thread
  // (block_pool.h).
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size) noexcept;

  // Fails with the frame header's error,
  // "lorawan: FPort must be set when FRMPayload is not empty",
  // "lorawan: FPort must not be 0 when FOpts are set", or a failure of
  // marshalPayload.
  Error AppendBinary(std::vector<uint8_t>& out) const override;

  // Fails with "lorawan: at least 7 bytes needed to decode FHDR",
  // "lorawan: not enough bytes to decode FHDR", the frame header's error, or
  // "lorawan: FPort must not be 0 when FOpts are set" (FPort is set by then).
  // Adds to what the record holds: decode into a fresh record.
  Error UnmarshalBinary(bool uplink, std::span<const uint8_t> data) override;

  // The frame payload items joined. MAC commands need FPort 0, else
  // "lorawan: a MAC command is only allowed when FPort=0"; other items fail
  // with their own errors.
  Error marshalPayload(std::vector<uint8_t>& out) const;

  // Replaces the one DataPayload of a port-0 frame by the MAC commands it
  // holds. Fails with
  // "lorawan: FPort must be 0 when calling decodeFRMPayloadToMACCommands",
  // "lorawan: exactly 1 Payload was expected in FRMPayload",
  // "lorawan: expected *DataPayload, got %T" (nothing changed up to here),
  // or "lorawan: not enough remaining bytes", after which FRMPayload holds the
  // commands decoded before and the data bytes are gone. A command that does
  // not decode ends the walk with a warning line and success.
  Error decodeFRMPayloadToMACCommands(bool uplink);

 private:
  friend class PHYPayload;
  // Nearly every frame has no FOpts and DataPayload items only; its bytes
  // are then written straight into place, with nothing to check. plainSize
  // is the length of those bytes, or 0 for any other frame, which takes the
  // general encoder (and gets its errors); writePlain writes them at `out`.
  size_t plainSize() const;
  void writePlain(uint8_t* out) const;
};

}  // namespace ferrowick::lorawan
