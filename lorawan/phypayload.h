#pragma once

// PHYPayload: one whole LoRaWAN 1.0 radio frame (MHDR, payload, MIC), with
// the integrity code and the encryption of frame payloads and join accepts.
//
// Records are plain values used by one thread at a time; every operation is
// reentrant (the crypto keeps a per-thread cache of keyed contexts, see
// aes.h). A record may be dropped on any thread; the memory of MACPayload
// and DataPayload objects is reused per thread (block_pool.h). Keys are
// passed in; nothing here logs except the MAC-command warning line of the
// frame walkers (plain logger).
//
// Calling orders:
// - send a data frame: fill the MACPayload with plaintext,
//   EncryptFRMPayload, SetMIC (the MIC covers the ciphertext), MarshalBinary;
// - receive a data frame: UnmarshalBinary, set the full FCnt, ValidateMIC,
//   DecryptFRMPayload;
// - send a join accept: SetMIC on the plaintext JoinAcceptPayload, then
//   EncryptJoinAcceptPayload, MarshalBinary;
// - receive a join accept: UnmarshalBinary (a DataPayload),
//   DecryptJoinAcceptPayload, ValidateMIC;
// - join requests: SetMIC before sending, ValidateMIC after receiving.
// Keys: NwkSKey for data-frame MICs and port-0 payloads, AppSKey for ports
// 1-255, AppKey for join MICs and the join-accept encryption.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "lorawan/aes128_key.h"
#include "lorawan/dev_addr.h"
#include "lorawan/join_payloads.h"
#include "lorawan/macpayload.h"
#include "lorawan/mtype.h"
#include "lorawan/payload.h"

namespace ferrowick::lorawan {

struct MHDR {
  lorawan::MType MType = MType::JoinRequest;
  lorawan::Major Major = Major::LoRaWANR1;

  // MType in bits 7-5, Major in bits 1-0 (neither range-tested). Never fails.
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  uint8_t MarshalByte() const {
    return static_cast<uint8_t>(static_cast<uint8_t>(MType) << 5 ^ static_cast<uint8_t>(Major));
  }
  // Exactly one byte, else "lorawan: 1 byte of data is expected"; bits 4-2
  // are ignored.
  Error UnmarshalBinary(std::span<const uint8_t> data);
};

class PHYPayload {
 public:
  lorawan::MHDR MHDR;
  // MACPayload, DataPayload, JoinRequestPayload or JoinAcceptPayload, or
  // absent. Owned by the record.
  std::unique_ptr<Payload> MACPayload;
  std::array<uint8_t, 4> MIC{};

  // MHDR, payload, MIC. Fails with "lorawan: MACPayload should not be nil"
  // or the payload's error.
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;

  // Fails with "lorawan: at least 5 bytes needed to decode PHYPayload"
  // (nothing changed) or the payload decoder's error, which leaves the new
  // MHDR, the new, partly filled payload and the old MIC. The payload kind
  // follows MType: JoinRequestPayload; DataPayload for a (still encrypted)
  // join accept; MACPayload otherwise.
  Error UnmarshalBinary(std::span<const uint8_t> data);

  // Standard Base64 of MarshalBinary.
  [[nodiscard]] Result<std::string> MarshalText() const;
  // Base64 (its decoding error is returned unchanged), then UnmarshalBinary.
  Error UnmarshalText(std::string_view text);

  // True for JoinRequest, UnconfirmedDataUp and ConfirmedDataUp.
  bool isUplink() const;

  // decodeFRMPayloadToMACCommands of the MACPayload in the frame's
  // direction; fails with "lorawan: MACPayload must be of type *MACPayload"
  // or that operation's errors.
  Error DecodeFRMPayloadToMACCommands();

  // Computes the MIC for the payload kind (join request, join accept, or a
  // data frame for anything else) and stores it. Fails with
  // "lorawan: MACPayload should not be empty",
  // "lorawan: MACPayload should be of type *MACPayload", or an encoder's
  // error; a failure changes nothing.
  Error SetMIC(const AES128Key& key);

  // Whether the computed MIC equals MIC; the computation's failure comes back
  // as the error (as for SetMIC). Changes nothing.
  [[nodiscard]] Result<bool> ValidateMIC(const AES128Key& key) const;

  // Replaces the plaintext frame payload by one DataPayload with its
  // ciphertext, under the frame's direction, DevAddr and full FCnt. An empty
  // frame payload is left as it is. Fails with
  // "lorawan: MACPayload must be of type *MACPayload", marshalPayload's
  // errors, or the key stream's length limit; a failure changes nothing.
  Error EncryptFRMPayload(const AES128Key& key);

  // EncryptFRMPayload (its own inverse), then on port 0 the MAC-command
  // decoding of the plaintext, whose failure leaves the decrypted payload in
  // the state that decodeFRMPayloadToMACCommands describes.
  Error DecryptFRMPayload(const AES128Key& key);

  // Turns a JoinAcceptPayload and its MIC into the encrypted DataPayload and
  // the encrypted MIC. Fails with
  // "lorawan: MACPayload value must be of type *JoinAcceptPayload" or the
  // join accept's encoder error; a failure changes nothing.
  Error EncryptJoinAcceptPayload(const AES128Key& key);

  // Turns a received DataPayload and MIC back into a JoinAcceptPayload and
  // its MIC. Fails with "lorawan: MACPayload must be of type *DataPayload" or
  // "lorawan: plaintext must be a multiple of 16 bytes" (nothing changed), or
  // the join accept decoder's error, which leaves the new, partly filled
  // JoinAcceptPayload and the decrypted MIC.
  Error DecryptJoinAcceptPayload(const AES128Key& key);

 private:
  [[nodiscard]] Result<std::array<uint8_t, 4>> computeMIC(const AES128Key& key) const;
  [[nodiscard]] Result<std::array<uint8_t, 4>> calculateMIC(const AES128Key& key) const;
  [[nodiscard]] Result<std::array<uint8_t, 4>> calculateJoinRequestMIC(const AES128Key& key) const;
  [[nodiscard]] Result<std::array<uint8_t, 4>> calculateJoinAcceptMIC(const AES128Key& key) const;
};

// The frame-payload transformation: `data` exclusive-or the AES-128 key
// stream of the counter blocks A1, A2, ... built from the direction, DevAddr
// and the full frame counter. Its own inverse; the result has the length of
// the data. The block counter is one byte, so at most 255 blocks
// (4080 bytes) can be transformed: beyond that the key stream would repeat,
// and longer data fails with
// "lorawan: at most 4080 bytes of frame payload can be encrypted".
[[nodiscard]] Result<std::vector<uint8_t>> EncryptFRMPayload(const AES128Key& key, bool uplink,
                                                             const DevAddr& devAddr, uint32_t fCnt,
                                                             std::span<const uint8_t> data);

}  // namespace ferrowick::lorawan
