#include "api/gw/airtime.h"

#include <cstdint>

namespace ferrowick::gw {

const Error ErrAirtimeModulation = Error::New("airtime: modulation is neither LoRa nor FSK");
const Error ErrAirtimeSpreadFactor = Error::New("airtime: spreading factor outside 7 to 12");
const Error ErrAirtimeBandwidth = Error::New("airtime: bandwidth not 125, 250 or 500 kHz");
const Error ErrAirtimeCodeRate = Error::New("airtime: coding rate not one of 4/5 to 4/8");
const Error ErrAirtimeBitRate = Error::New("airtime: bit rate not positive");
const Error ErrAirtimePayload = Error::New("airtime: payload longer than 255 bytes");

namespace {

constexpr size_t maxPayload = 255;
constexpr int64_t preambleSymbols = 8;

// FSK framing as LoRaWAN's FSK PHY defines it; the bridge leaves the preamble
// length to the gateway's default, which is the same 5 bytes.
constexpr int64_t fskPreambleBytes = 5;
constexpr int64_t fskSyncWordBytes = 3;
constexpr int64_t fskLengthBytes = 1;
constexpr int64_t fskCRCBytes = 2;

// 1 for 4/5 up to 4 for 4/8; 0 for anything else.
int64_t codingRateIndex(std::string_view codeRate) {
  if (codeRate.size() != 3 || codeRate[0] != '4' || codeRate[1] != '/') return 0;
  if (codeRate[2] < '5' || codeRate[2] > '8') return 0;
  return codeRate[2] - '4';
}

Result<std::chrono::nanoseconds> loRaTimeOnAir(const band::DataRate& rate,
                                               std::string_view codeRate, int64_t payloadSize,
                                               bool crc) {
  const int64_t sf = rate.SpreadFactor;
  const int64_t bw = rate.Bandwidth;
  if (sf < 7 || sf > 12) return Unexpected(ErrAirtimeSpreadFactor);
  if (bw != 125 && bw != 250 && bw != 500) return Unexpected(ErrAirtimeBandwidth);
  const int64_t cr = codingRateIndex(codeRate);
  if (cr == 0) return Unexpected(ErrAirtimeCodeRate);
  const int64_t lowDataRate = (bw == 125 && sf >= 11) ? 1 : 0;

  // Payload symbols beyond the first 8: whole blocks of (4 + CR) symbols,
  // none when header and CRC alone fit into the first 8.
  const int64_t bits = 8 * payloadSize - 4 * sf + 28 + (crc ? 16 : 0);
  const int64_t bitsPerBlock = 4 * (sf - 2 * lowDataRate);
  const int64_t blocks = bits <= 0 ? 0 : (bits + bitsPerBlock - 1) / bitsPerBlock;
  const int64_t payloadSymbols = 8 + blocks * (cr + 4);

  // The preamble adds 4.25 symbols to its programmed length, so the sum is
  // counted in quarter symbols. A quarter symbol is 2^SF / (4 * BW) seconds,
  // a whole number of nanoseconds at every bandwidth accepted above.
  const int64_t quarters = 4 * (preambleSymbols + payloadSymbols) + 17;
  const int64_t quarterNanos = (int64_t{1} << sf) * 250'000 / bw;
  return std::chrono::nanoseconds(quarters * quarterNanos);
}

Result<std::chrono::nanoseconds> fskTimeOnAir(const band::DataRate& rate, int64_t payloadSize,
                                              bool crc) {
  if (rate.BitRate <= 0) return Unexpected(ErrAirtimeBitRate);
  const int64_t bytes =
      fskPreambleBytes + fskSyncWordBytes + fskLengthBytes + payloadSize + (crc ? fskCRCBytes : 0);
  // At most 266 bytes: bits times 10^9 plus half of any bit rate fits in 63 bits.
  return std::chrono::nanoseconds((bytes * 8 * 1'000'000'000 + rate.BitRate / 2) / rate.BitRate);
}

}  // namespace

Result<std::chrono::nanoseconds> TimeOnAir(const band::DataRate& rate, std::string_view codeRate,
                                           size_t payloadSize, bool crc) {
  if (payloadSize > maxPayload) return Unexpected(ErrAirtimePayload);
  const auto size = static_cast<int64_t>(payloadSize);
  switch (rate.Modulation) {
    case band::Modulation::LoRa:
      return loRaTimeOnAir(rate, codeRate, size, crc);
    case band::Modulation::FSK:
      return fskTimeOnAir(rate, size, crc);
    default:
      return Unexpected(ErrAirtimeModulation);
  }
}

Result<std::chrono::nanoseconds> TimeOnAir(const RXPacketBytes& packet) {
  return TimeOnAir(packet.RXInfo.DataRate, packet.RXInfo.CodeRate, packet.PHYPayload.size(),
                   packet.RXInfo.CRCStatus != 0);
}

Result<std::chrono::nanoseconds> TimeOnAir(const TXPacketBytes& packet, bool crc) {
  return TimeOnAir(packet.TXInfo.DataRate, packet.TXInfo.CodeRate, packet.PHYPayload.size(), crc);
}

}  // namespace ferrowick::gw
