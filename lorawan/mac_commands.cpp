/*
 * Converts MAC commands between their records and their wire bytes. On the way out a command
 * writes its CID and lets its payload append itself; on the way in, the direction and the CID pick
 * a registry entry, whose factory makes a blank record that then reads the bytes after the CID.
 * Payload encoders test their ranges before they push the first byte, and payload decoders test
 * the length before they write the first field, so a refusal leaves no half-done work. Frequencies
 * travel as 24-bit numbers, low byte first. The registry is shared by all callers and never
 * changes once built.
 */
#include "lorawan/mac_commands.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "fmt/format.h"

namespace ferrowick::lorawan {

namespace {

// Fixed texts are made once: failures on a busy decoder then cost no
// allocation.
const Error errNeed1 = Error::New("lorawan: 1 byte of data is expected");
// The tests compare these texts letter by letter, so a change of wording here has to be made there
// too.
const Error errNeed2 = Error::New("lorawan: 2 bytes of data are expected");
const Error errNeed4 = Error::New("lorawan: 4 bytes of data are expected");
const Error errNeed5 = Error::New("lorawan: 5 bytes of data are expected");
const Error errAtLeast1 = Error::New("lorawan: at least 1 byte of data is expected");
const Error errNbRep = Error::New("lorawan: max value of NbRep is 15");
const Error errChMaskCntl = Error::New("lorawan: max value of ChMaskCntl is 7");
const Error errDataRate = Error::New("lorawan: the max value of DataRate is 15");
const Error errTXPower = Error::New("lorawan: the max value of TXPower is 15");
const Error errMaxDCycle =
    Error::New("lorawan: only a MaxDCycle value of 0 - 15 and 255 is allowed");
const Error errRX2DataRate = Error::New("lorawan: max value of RX2DataRate is 15");
const Error errRX1DROffset = Error::New("lorawan: max value of RX1DROffset is 7");
// The receive-window request and the two channel requests word the same limits differently, which
// is why checkFreq takes its two errors as parameters.
const Error errFrequencyMax = Error::New("lorawan: max value of Frequency is 2^24-1");
const Error errFrequencyStep = Error::New("lorawan: Frequency must be a multiple of 100");
const Error errMarginMin = Error::New("lorawan: min value of Margin is -32");
const Error errMarginMax = Error::New("lorawan: max value of Margin is 31");
const Error errFreqMax = Error::New("lorawan: max value of Freq is 2^24 - 1");
const Error errFreqStep = Error::New("lorawan: Freq must be a multiple of 100");
const Error errMaxDR = Error::New("lorawan: max value of MaxDR is 15");
const Error errMinDR = Error::New("lorawan: max value of MinDR is 15");
const Error errDelay = Error::New("lorawan: the max value of Delay is 15");
const Error errMaxEIRP = Error::New("lorawan: invalid MaxEIRP value");

// Gives 0 for a false flag, so results can be ORed together: bit(true, 2) is 0x04.
constexpr uint8_t bit(bool on, int pos) { return on ? static_cast<uint8_t>(1u << pos) : 0; }

// Sends the frequency in units of 100 Hz. The caller must have passed checkFreq first, since a
// remainder or bits above 23 would be dropped silently here. Example: 868100000 Hz is 8681000
// units, 0x847628, sent as 28 76 84.
void appendFreq24(std::vector<uint8_t>& out, uint32_t hz) {
  uint32_t v = hz / 100;
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v >> 16));
}

// Reads the first three bytes and ignores what follows; the caller has already tested the length.
// The largest result, (2^24 - 1) * 100, still fits 32 bits.
uint32_t readFreq24(std::span<const uint8_t> b) {
  return (uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16) * 100;
}

// The limit is tested on the divided value and before the step, so 100 * 2^24 + 50, which breaks
// both rules, reports tooHigh.
Error checkFreq(uint32_t hz, const Error& tooHigh, const Error& notStep) {
  if (hz / 100 >= (1u << 24)) return tooHigh;
  if (hz % 100 != 0) return notStep;
  return {};
}

// A plain function for each record type, so that its address fits the function pointer in
// macPayloadInfo.
template <class T>
std::unique_ptr<MACCommandPayload> make() {
  return std::make_unique<T>();
}

using Registry = std::map<bool, std::map<CID, macPayloadInfo>>;

std::shared_mutex macPayloadMutex;  // guards macPayloadRegistry
// Filled once during static initialisation, before any frame is handled;
// read-only afterwards.
const Registry macPayloadRegistry = {
    {false,
     {
         {LinkCheckAns, {2, make<LinkCheckAnsPayload>}},
         {LinkADRReq, {4, make<LinkADRReqPayload>}},
         {DutyCycleReq, {1, make<DutyCycleReqPayload>}},
         {RXParamSetupReq, {4, make<RX2SetupReqPayload>}},
         {NewChannelReq, {5, make<NewChannelReqPayload>}},
         {RXTimingSetupReq, {1, make<RXTimingSetupReqPayload>}},
         {TxParamSetupReq, {1, make<TXParamSetupReqPayload>}},
         {DlChannelReq, {4, make<DLChannelReqPayload>}},
     }},
    {true,
     {
         {LinkADRAns, {1, make<LinkADRAnsPayload>}},
         {RXParamSetupAns, {1, make<RX2SetupAnsPayload>}},
         {DevStatusAns, {2, make<DevStatusAnsPayload>}},
         {NewChannelAns, {1, make<NewChannelAnsPayload>}},
         {DlChannelAns, {1, make<DLChannelAnsPayload>}},
     }},
};

// The pointer stays good after the lock is released, because the map is const and its entries do
// not move. at() finds a key for both directions. Null is an ordinary result: commands without a
// payload have no entry.
const macPayloadInfo* findInfo(bool uplink, CID cid) {
  std::shared_lock lock(macPayloadMutex);
  const auto& byCID = macPayloadRegistry.at(uplink);
  auto it = byCID.find(cid);
  return it == byCID.end() ? nullptr : &it->second;
}

// Made on each call because the text holds the CID. fmt prints a uint8_t as a number, so 0x0B
// reads "b".
Error invalidCID(CID cid) { return Error::New(fmt::format("lorawan: invalid CID {:x}", cid)); }

}  // namespace

Result<MACPayloadAndSize> getMACPayloadAndSize(bool uplink, CID cid) {
  const macPayloadInfo* info = findInfo(uplink, cid);
  if (info == nullptr) {
    return Unexpected(
        Error::New(fmt::format("lorawan: payload unknown for uplink={} and CID={}", uplink, cid)));
  }
  // The factory runs after the lock is gone, and the caller owns the new record.
  return MACPayloadAndSize{info->payload(), info->size};
}

// WalkMACCommands adds 1 to this for the CID byte, so a CID without an entry counts as one byte
// and the next byte is read as a new CID.
int macPayloadSize(bool uplink, CID cid) {
  const macPayloadInfo* info = findInfo(uplink, cid);
  return info == nullptr ? 0 : info->size;
}

Result<std::vector<uint8_t>> MACCommandPayload::MarshalBinary() const {
  std::vector<uint8_t> out;
  if (Error err = AppendBinary(out)) return Unexpected(err);
  return out;
}

// --- MACCommand ---

Error MACCommand::AppendBinary(std::vector<uint8_t>& out) const {
  // Tested before anything is written. A default-made command has CID 0 and is refused here.
  if (!IsValidCID(CID)) return invalidCID(CID);
  // The output may already hold earlier commands. If the payload fails after the CID was pushed,
  // cutting back to this mark removes only that CID.
  size_t mark = out.size();
  out.push_back(CID);
  if (Payload) {
    if (Error err = Payload->AppendBinary(out)) {
      out.resize(mark);
      return err;
    }
  }
  return {};
}

// Expects exactly one command. The payload decoders refuse extra bytes, so a run of commands must
// first be cut up by macPayloadSize, as WalkMACCommands does.
Error MACCommand::UnmarshalBinary(bool uplink, std::span<const uint8_t> data) {
  if (data.empty()) return errAtLeast1;
  CID = data[0];
  if (!IsValidCID(CID)) return invalidCID(CID);
  // Has to come before the lookup: commands without a payload have no registry entry and would
  // fail there.
  if (data.size() == 1) return {};
  auto found = getMACPayloadAndSize(uplink, CID);
  if (!found) return found.error();
  // Replaces a payload held before. The blank record matters, because some decoders only set flags
  // and never clear them.
  Payload = std::move(found->payload);
  return Payload->UnmarshalBinary(data.subspan(1));
}

// --- ChMask, Redundancy, DLSettings ---

void ChMask::AppendBinary(std::vector<uint8_t>& out) const {
  // Channel 8 is the lowest bit of the second byte, so channels 8 and 15 give 00 81.
  uint8_t b[2] = {0, 0};
  for (size_t i = 0; i < size(); i++) b[i / 8] |= bit((*this)[i], static_cast<int>(i % 8));
  out.push_back(b[0]);
  out.push_back(b[1]);
}

Result<std::vector<uint8_t>> ChMask::MarshalBinary() const {
  std::vector<uint8_t> out;
  AppendBinary(out);
  return out;
}

// Decode into a cleared mask when an exact copy of the wire bits is wanted.
Error ChMask::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 2) return errNeed2;
  for (size_t i = 0; i < size(); i++) {
    if (data[i / 8] & (1u << (i % 8))) (*this)[i] = true;
  }
  return {};
}

// NbRep fills bits 0-3 and ChMaskCntl bits 4-6. Without the range tests an NbRep of 16 would spill
// into ChMaskCntl. The values 15 and 7 give 0x7F.
Result<uint8_t> Redundancy::MarshalByte() const {
  if (NbRep > 15) return Unexpected(errNbRep);
  if (ChMaskCntl > 7) return Unexpected(errChMaskCntl);
  return static_cast<uint8_t>(ChMaskCntl << 4 | NbRep);
}

Result<std::vector<uint8_t>> Redundancy::MarshalBinary() const {
  auto b = MarshalByte();
  if (!b) return Unexpected(b.error());
  return std::vector<uint8_t>{*b};
}

Error Redundancy::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  NbRep = data[0] & 0x0F;
  // The mask drops bit 7, so 0xFF decodes to 15 and 7 and encodes back as 0x7F.
  ChMaskCntl = (data[0] >> 4) & 0x07;
  return {};
}

Result<uint8_t> DLSettings::MarshalByte() const {
  if (RX2DataRate > 15) return Unexpected(errRX2DataRate);
  if (RX1DROffset > 7) return Unexpected(errRX1DROffset);
  // An offset of 7 and a data rate of 3 give 0x73.
  return static_cast<uint8_t>(RX1DROffset << 4 | RX2DataRate);
}

Result<std::vector<uint8_t>> DLSettings::MarshalBinary() const {
  auto b = MarshalByte();
  if (!b) return Unexpected(b.error());
  return std::vector<uint8_t>{*b};
}

// Cannot fail: whatever the byte, both fields end up in the range that MarshalByte accepts.
void DLSettings::UnmarshalByte(uint8_t b) {
  RX2DataRate = b & 0x0F;
  RX1DROffset = (b >> 4) & 0x07;
}

Error DLSettings::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  UnmarshalByte(data[0]);
  return {};
}

// --- Payload records ---

Error LinkCheckAnsPayload::AppendBinary(std::vector<uint8_t>& out) const {
  out.push_back(Margin);
  out.push_back(GwCnt);
  return {};
}

Error LinkCheckAnsPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 2) return errNeed2;
  Margin = data[0];
  GwCnt = data[1];
  return {};
}

Error LinkADRReqPayload::AppendBinary(std::vector<uint8_t>& out) const {
  if (DataRate > 15) return errDataRate;
  if (TXPower > 15) return errTXPower;
  // Made ahead of the first push because it can still fail.
  auto redundancy = Redundancy.MarshalByte();
  if (!redundancy) return redundancy.error();
  out.push_back(static_cast<uint8_t>(DataRate << 4 | TXPower));
  ChMask.AppendBinary(out);
  out.push_back(*redundancy);
  return {};
}

Error LinkADRReqPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  // This test also covers the two nested decoders below. They get slices of exactly 2 and 1 bytes,
  // so their results can be dropped.
  if (data.size() != 4) return errNeed4;
  DataRate = data[0] >> 4;
  TXPower = data[0] & 0x0F;
  (void)ChMask.UnmarshalBinary(data.subspan(1, 2));
  (void)Redundancy.UnmarshalBinary(data.subspan(3, 1));
  return {};
}

Error LinkADRAnsPayload::AppendBinary(std::vector<uint8_t>& out) const {
  out.push_back(bit(ChannelMaskACK, 0) | bit(DataRateACK, 1) | bit(PowerACK, 2));
  return {};
}

Error LinkADRAnsPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  if (data[0] & 0x01) ChannelMaskACK = true;
  if (data[0] & 0x02) DataRateACK = true;
  if (data[0] & 0x04) PowerACK = true;
  return {};
}

Error DutyCycleReqPayload::AppendBinary(std::vector<uint8_t>& out) const {
  if (MaxDCCycle > 15 && MaxDCCycle != 255) return errMaxDCycle;
  out.push_back(MaxDCCycle);
  return {};
}

Error DutyCycleReqPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  // A received 0x80 is kept as it is, although AppendBinary would refuse to send it again.
  MaxDCCycle = data[0];
  return {};
}

Error RX2SetupReqPayload::AppendBinary(std::vector<uint8_t>& out) const {
  if (Error err = checkFreq(Frequency, errFrequencyMax, errFrequencyStep)) return err;
  auto settings = DLSettings.MarshalByte();
  if (!settings) return settings.error();
  // The settings byte goes first on the wire, although the frequency is tested first.
  out.push_back(*settings);
  appendFreq24(out, Frequency);
  return {};
}

Error RX2SetupReqPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 4) return errNeed4;
  DLSettings.UnmarshalByte(data[0]);
  Frequency = readFreq24(data.subspan(1));
  return {};
}

Error RX2SetupAnsPayload::AppendBinary(std::vector<uint8_t>& out) const {
  out.push_back(bit(ChannelACK, 0) | bit(RX2DataRateACK, 1) | bit(RX1DROffsetACK, 2));
  return {};
}

Error RX2SetupAnsPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  // Assigns the flags, unlike LinkADRAnsPayload, so a clear bit resets a flag that was true.
  ChannelACK = data[0] & 0x01;
  RX2DataRateACK = data[0] & 0x02;
  RX1DROffsetACK = data[0] & 0x04;
  return {};
}

Error DevStatusAnsPayload::AppendBinary(std::vector<uint8_t>& out) const {
  if (Margin < -32) return errMarginMin;
  if (Margin > 31) return errMarginMax;
  out.push_back(Battery);
  // Adding 64 gives the six-bit form with bits 7-6 clear: -1 becomes 0x3F and -32 becomes 0x20.
  out.push_back(static_cast<uint8_t>(Margin < 0 ? Margin + 64 : Margin));
  return {};
}

Error DevStatusAnsPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 2) return errNeed2;
  Battery = data[0];
  // The margin is six bits wide; bits 7-6 are reserved. Taking them as part
  // of the number would give values (down to -64, up to 127) outside the
  // field's range that no device can mean and that the encoder refuses.
  uint8_t raw = data[1] & 0x3F;
  // Values from 32 up have the sign bit set: 0x3F is 63 - 64 = -1.
  Margin = static_cast<int8_t>(raw < 32 ? raw : raw - 64);
  return {};
}

Error NewChannelReqPayload::AppendBinary(std::vector<uint8_t>& out) const {
  if (Error err = checkFreq(Freq, errFreqMax, errFreqStep)) return err;
  if (MaxDR > 15) return errMaxDR;
  if (MinDR > 15) return errMinDR;
  out.push_back(ChIndex);
  appendFreq24(out, Freq);
  out.push_back(static_cast<uint8_t>(MaxDR << 4 | MinDR));
  return {};
}

Error NewChannelReqPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 5) return errNeed5;
  ChIndex = data[0];
  // This slice is four bytes long; readFreq24 leaves the last one, which holds the two data rates.
  Freq = readFreq24(data.subspan(1));
  MaxDR = data[4] >> 4;
  MinDR = data[4] & 0x0F;
  return {};
}

Error NewChannelAnsPayload::AppendBinary(std::vector<uint8_t>& out) const {
  out.push_back(bit(ChannelFrequencyOK, 0) | bit(DataRateRangeOK, 1));
  return {};
}

Error NewChannelAnsPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  ChannelFrequencyOK = data[0] & 0x01;
  DataRateRangeOK = data[0] & 0x02;
  return {};
}

Error RXTimingSetupReqPayload::AppendBinary(std::vector<uint8_t>& out) const {
  if (Delay > 15) return errDelay;
  out.push_back(Delay);
  return {};
}

Error RXTimingSetupReqPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  Delay = data[0];
  return {};
}

Error TXParamSetupReqPayload::AppendBinary(std::vector<uint8_t>& out) const {
  // The record holds dBm but the wire holds a table index, so the table is searched backwards. 36
  // dBm is index 15; 15 dBm is not in the table and is refused.
  size_t index = 0;
  while (index < EIRPTable.size() && EIRPTable[index] != MaxEIRP) index++;
  if (index == EIRPTable.size()) return errMaxEIRP;
  out.push_back(bit(DownlinkDwelltime == DwellTime400ms, 5) |
                bit(UplinkDwellTime == DwellTime400ms, 4) | static_cast<uint8_t>(index));
  return {};
}

Error TXParamSetupReqPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  if (data[0] & 0x10) UplinkDwellTime = DwellTime400ms;
  if (data[0] & 0x20) DownlinkDwelltime = DwellTime400ms;
  // Four bits cannot point past the sixteen entries, so this lookup needs no test.
  MaxEIRP = EIRPTable[data[0] & 0x0F];
  return {};
}

Error DLChannelReqPayload::AppendBinary(std::vector<uint8_t>& out) const {
  if (Error err = checkFreq(Freq, errFreqMax, errFreqStep)) return err;
  out.push_back(ChIndex);
  appendFreq24(out, Freq);
  return {};
}

Error DLChannelReqPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 4) return errNeed4;
  ChIndex = data[0];
  Freq = readFreq24(data.subspan(1));
  return {};
}

Error DLChannelAnsPayload::AppendBinary(std::vector<uint8_t>& out) const {
  // The bit order differs from the order in which the class declares the two flags.
  out.push_back(bit(ChannelFrequencyOK, 0) | bit(UplinkFrequencyExists, 1));
  return {};
}

Error DLChannelAnsPayload::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 1) return errNeed1;
  ChannelFrequencyOK = data[0] & 0x01;
  UplinkFrequencyExists = data[0] & 0x02;
  return {};
}

}  // namespace ferrowick::lorawan
