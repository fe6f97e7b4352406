#pragma once

// MAC commands of LoRaWAN 1.0.2: the command record, the registry that tells
// for each direction and identifier how long the payload is and which record
// decodes it, and the payload records.
//
// Every record here is a plain value used by one thread at a time. Encoders
// never change the record; a payload decoder given the wrong number of bytes
// fails with "lorawan: 1 byte of data is expected" or
// "lorawan: N bytes of data are expected" and leaves the record unchanged.
// Nothing here logs.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "lorawan/payload.h"

namespace ferrowick::lorawan {

// Command identifier. Requests and answers of one exchange share a value.
using CID = uint8_t;

inline constexpr CID LinkCheckReq = 0x02;
inline constexpr CID LinkCheckAns = 0x02;
inline constexpr CID LinkADRReq = 0x03;
inline constexpr CID LinkADRAns = 0x03;
inline constexpr CID DutyCycleReq = 0x04;
inline constexpr CID DutyCycleAns = 0x04;
inline constexpr CID RXParamSetupReq = 0x05;
inline constexpr CID RXParamSetupAns = 0x05;
inline constexpr CID DevStatusReq = 0x06;
inline constexpr CID DevStatusAns = 0x06;
inline constexpr CID NewChannelReq = 0x07;
inline constexpr CID NewChannelAns = 0x07;
inline constexpr CID RXTimingSetupReq = 0x08;
inline constexpr CID RXTimingSetupAns = 0x08;
inline constexpr CID TxParamSetupReq = 0x09;
inline constexpr CID TxParamSetupAns = 0x09;
inline constexpr CID DlChannelReq = 0x0A;
inline constexpr CID DlChannelAns = 0x0A;

// 0x02-0x0A and the proprietary range 0x80-0xFF.
constexpr bool IsValidCID(CID cid) { return (cid >= 0x02 && cid <= 0x0A) || cid >= 0x80; }

// The abstract kind of a command's payload; its kinds are the thirteen
// payload records below.
class MACCommandPayload {
 public:
  virtual ~MACCommandPayload() = default;
  // By default built on AppendBinary.
  [[nodiscard]] virtual Result<std::vector<uint8_t>> MarshalBinary() const;
  virtual Error UnmarshalBinary(std::span<const uint8_t> data) = 0;
  // Appends the wire bytes; on failure `out` is left at its old size.
  virtual Error AppendBinary(std::vector<uint8_t>& out) const = 0;
};

// A command: its identifier and, for commands that carry one, its payload.
// Also a Payload kind, so that the commands of a port-0 frame can stand in
// the frame payload list of a MACPayload.
class MACCommand final : public Payload {
 public:
  MACCommand() = default;
  explicit MACCommand(lorawan::CID cid, std::unique_ptr<MACCommandPayload> payload = nullptr)
      : CID(cid), Payload(std::move(payload)) {}

  lorawan::CID CID = 0;
  std::unique_ptr<MACCommandPayload> Payload;  // absent for commands without payload

  // The CID byte and the payload's bytes. Fails with "lorawan: invalid CID %x"
  // (lower-case hex) or the payload's error. The payload's length is not
  // compared with the registry.
  Error AppendBinary(std::vector<uint8_t>& out) const override;

  // Fails with "lorawan: at least 1 byte of data is expected",
  // "lorawan: invalid CID %x" (the CID is stored first), the registry's
  // "lorawan: payload unknown for uplink=%v and CID=%v", or the payload
  // decoder's error, in which case the new, zeroed payload object stays in
  // the command. A single byte leaves a payload already held in place.
  Error UnmarshalBinary(bool uplink, std::span<const uint8_t> data) override;
};

// 16 channels; channel i is bit (i mod 8) of byte (i div 8).
struct ChMask : std::array<bool, 16> {
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  // Exactly 2 bytes. Channels whose bit is 1 become true; the others are left
  // as they were.
  Error UnmarshalBinary(std::span<const uint8_t> data);
  void AppendBinary(std::vector<uint8_t>& out) const;
};

struct Redundancy {
  uint8_t ChMaskCntl = 0;  // 0-7
  uint8_t NbRep = 0;       // 0-15

  // Fails with "lorawan: max value of NbRep is 15", then
  // "lorawan: max value of ChMaskCntl is 7".
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  Error UnmarshalBinary(std::span<const uint8_t> data);
  [[nodiscard]] Result<uint8_t> MarshalByte() const;
};

// The downlink settings byte, shared by RXParamSetupReq and the join accept.
struct DLSettings {
  uint8_t RX2DataRate = 0;  // 0-15
  uint8_t RX1DROffset = 0;  // 0-7

  // Fails with "lorawan: max value of RX2DataRate is 15", then
  // "lorawan: max value of RX1DROffset is 7".
  [[nodiscard]] Result<std::vector<uint8_t>> MarshalBinary() const;
  // Exactly 1 byte; bit 7 is ignored.
  Error UnmarshalBinary(std::span<const uint8_t> data);
  [[nodiscard]] Result<uint8_t> MarshalByte() const;
  void UnmarshalByte(uint8_t b);
};

// 0: no dwell-time limit; 1: 400 ms. Other values encode like 0.
using DwellTime = int;
inline constexpr DwellTime DwellTimeNoLimit = 0;
inline constexpr DwellTime DwellTime400ms = 1;

class LinkCheckAnsPayload final : public MACCommandPayload {
 public:
  uint8_t Margin = 0;
  uint8_t GwCnt = 0;
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class LinkADRReqPayload final : public MACCommandPayload {
 public:
  uint8_t DataRate = 0;  // 0-15
  uint8_t TXPower = 0;   // 0-15
  lorawan::ChMask ChMask{};
  lorawan::Redundancy Redundancy;
  // Fails with "lorawan: the max value of DataRate is 15",
  // "lorawan: the max value of TXPower is 15", then the Redundancy errors.
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class LinkADRAnsPayload final : public MACCommandPayload {
 public:
  bool ChannelMaskACK = false;
  bool DataRateACK = false;
  bool PowerACK = false;
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  // A flag whose bit is 0 is left as it was.
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class DutyCycleReqPayload final : public MACCommandPayload {
 public:
  uint8_t MaxDCCycle = 0;  // 0-15 or 255
  // Fails with "lorawan: only a MaxDCycle value of 0 - 15 and 255 is allowed".
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  // Takes the whole byte without a range test.
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class RX2SetupReqPayload final : public MACCommandPayload {
 public:
  uint32_t Frequency = 0;  // Hz; a multiple of 100 below 100 * 2^24
  lorawan::DLSettings DLSettings;
  // Fails with "lorawan: max value of Frequency is 2^24-1",
  // "lorawan: Frequency must be a multiple of 100", then the DLSettings errors.
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class RX2SetupAnsPayload final : public MACCommandPayload {
 public:
  bool ChannelACK = false;
  bool RX2DataRateACK = false;
  bool RX1DROffsetACK = false;
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class DevStatusAnsPayload final : public MACCommandPayload {
 public:
  uint8_t Battery = 0;
  int8_t Margin = 0;  // -32 to 31, sent as a 6-bit two's complement number
  // Fails with "lorawan: min value of Margin is -32" or
  // "lorawan: max value of Margin is 31".
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  // The two upper bits of the margin byte are reserved and ignored.
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class NewChannelReqPayload final : public MACCommandPayload {
 public:
  uint8_t ChIndex = 0;
  uint32_t Freq = 0;  // Hz; a multiple of 100 below 100 * 2^24
  uint8_t MaxDR = 0;  // 0-15
  uint8_t MinDR = 0;  // 0-15
  // Fails with "lorawan: max value of Freq is 2^24 - 1",
  // "lorawan: Freq must be a multiple of 100",
  // "lorawan: max value of MaxDR is 15", "lorawan: max value of MinDR is 15".
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class NewChannelAnsPayload final : public MACCommandPayload {
 public:
  bool ChannelFrequencyOK = false;
  bool DataRateRangeOK = false;
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class RXTimingSetupReqPayload final : public MACCommandPayload {
 public:
  uint8_t Delay = 0;  // 0-15
  // Fails with "lorawan: the max value of Delay is 15".
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  // Takes the whole byte, unmasked.
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class TXParamSetupReqPayload final : public MACCommandPayload {
 public:
  DwellTime DownlinkDwelltime = DwellTimeNoLimit;
  DwellTime UplinkDwellTime = DwellTimeNoLimit;
  uint8_t MaxEIRP = 0;  // dBm; one of the sixteen values of the EIRP table
  // Fails with "lorawan: invalid MaxEIRP value".
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  // A clear dwell-time bit leaves its field as it was.
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class DLChannelReqPayload final : public MACCommandPayload {
 public:
  uint8_t ChIndex = 0;
  uint32_t Freq = 0;  // Hz; a multiple of 100 below 100 * 2^24
  // Fails with "lorawan: max value of Freq is 2^24 - 1" or
  // "lorawan: Freq must be a multiple of 100".
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

class DLChannelAnsPayload final : public MACCommandPayload {
 public:
  bool UplinkFrequencyExists = false;
  bool ChannelFrequencyOK = false;
  Error AppendBinary(std::vector<uint8_t>& out) const override;
  Error UnmarshalBinary(std::span<const uint8_t> data) override;
};

// The EIRP values (dBm) a TxParamSetupReq can carry, by their 4-bit index.
inline constexpr std::array<uint8_t, 16> EIRPTable{8,  10, 12, 13, 14, 16, 18, 20,
                                                   21, 24, 26, 27, 29, 30, 33, 36};

// --- The registry (internal to the frame library) ---------------------------

// One registry entry: the payload length and a factory for a zeroed record.
struct macPayloadInfo {
  int size;
  std::unique_ptr<MACCommandPayload> (*payload)();
};

struct MACPayloadAndSize {
  std::unique_ptr<MACCommandPayload> payload;
  int size;
};

// A new payload object for the direction and CID, with its size. Fails with
// "lorawan: payload unknown for uplink=%v and CID=%v" (true/false, decimal).
// Safe from any thread: the registry is read under its reader lock.
[[nodiscard]] Result<MACPayloadAndSize> getMACPayloadAndSize(bool uplink, lorawan::CID cid);

// The registered size alone, or 0 when there is no entry; for the walkers
// that only need to know how far a command reaches.
int macPayloadSize(bool uplink, lorawan::CID cid);

}  // namespace ferrowick::lorawan
