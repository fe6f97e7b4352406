#include "gateway/conversions.h"

#include <algorithm>
#include <charconv>

#include "common/base64.h"

namespace ferrowick::gateway {

namespace {

const Error errLoRaDataRate = Error::New("gateway: could not parse LoRa data rate");
const Error errFrequencyRange = Error::New("gateway: rxpk frequency out of range");
const Error errDataEmpty = Error::New("gateway: rxpk data is empty");
const Error errDataTooLong = Error::New("gateway: rxpk data longer than 255 bytes");
// The longest frame a LoRa radio sends (its length field is one byte).
constexpr size_t maxFrame = 255;
const Error errDatREmpty =
    Error::New("gateway: could not convert DatR to DataRate, DatR is empty / modulation unknown");

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The fixed pattern SF(\d+)BW(\d+), unanchored, leftmost match. Scanned by
// hand: it runs for every received frame, and std::regex costs microseconds
// where this costs nanoseconds for the same matches.
bool matchLoRaDataRate(std::string_view s, std::string_view& sf, std::string_view& bw) {
  // The shortest match, such as SF7BW5, has six characters. Adding to i rather than subtracting
  // from the size keeps a shorter text from wrapping the unsigned arithmetic.
  for (size_t i = 0; i + 6 <= s.size(); i++) {
    if (s[i] != 'S' || s[i + 1] != 'F') continue;
    size_t j = i + 2;
    while (j < s.size() && isDigit(s[j])) j++;
    // The length is tested before s[j] and s[j + 1] are read. A failed attempt moves on by one
    // character, so "SFxSF8BW250" still matches at index 3.
    if (j == i + 2 || j + 2 > s.size() || s[j] != 'B' || s[j + 1] != 'W') continue;
    size_t k = j + 2;
    while (k < s.size() && isDigit(s[k])) k++;
    if (k == j + 2) continue;
    // For "xSF9BW125y", i is 1, j is 4 and k is 9, which gives "9" and "125". Both views point
    // into s and are valid only as long as its text.
    sf = s.substr(i + 2, j - i - 2);
    bw = s.substr(j + 2, k - j - 2);
    return true;
  }
  return false;
}

Result<int64_t> parseInt(std::string_view digits) {
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A run of digits can still be too large: anything above 9223372036854775807 ends here.
  if (r.ec == std::errc::result_out_of_range)
    return Unexpected(Error::New("parsing \"" + std::string(digits) + "\": value out of range"));
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return Unexpected(Error::New("parsing \"" + std::string(digits) + "\": invalid syntax"));
  return v;
}

}  // namespace

Result<band::DataRate> newDataRateFromDatR(const DatR& d) {
  // A LoRa text takes precedence over a bit rate, and one that does not match is an error, not a
  // reason to try FSK.
  if (!d.LoRa.empty()) {
    std::string_view sf, bw;
    if (!matchLoRaDataRate(d.LoRa, sf, bw)) return Unexpected(errLoRaDataRate);
    auto spread = parseInt(sf);
    if (!spread) return Unexpected(Error::Wrap("gateway: could not convert spread factor to int: %s", spread.error()));
    auto bandwidth = parseInt(bw);
    if (!bandwidth) return Unexpected(Error::Wrap("gateway: could not convert bandwith to int: %s", bandwidth.error()));
    return band::DataRate{band::LoRaModulation, *spread, *bandwidth, 0};
  }
  if (d.FSK != 0) return band::DataRate{band::FSKModulation, 0, 0, static_cast<int64_t>(d.FSK)};
  return Unexpected(errDatREmpty);
}

DatR newDatRfromDataRate(const band::DataRate& r) {
  DatR d;
  if (r.Modulation == band::LoRaModulation) {
    d.LoRa = "SF" + std::to_string(r.SpreadFactor) + "BW" + std::to_string(r.Bandwidth);
  } else {
    d.FSK = static_cast<uint32_t>(r.BitRate);
  }
  return d;
}

Result<gw::RXPacketBytes> newRXPacketFromRXPK(const lorawan::EUI64& mac, const RXPK& rxpk) {
  auto rate = newDataRateFromDatR(rxpk.DatR);
  if (!rate) return Unexpected(Error::Wrap("gateway: could not get DataRate from DatR: %s", rate.error()));
  // Checked before the decode: a huge text costs nothing more than its
  // length.
  if (rxpk.Data.empty()) return Unexpected(errDataEmpty);
  if (rxpk.Data.size() > (maxFrame + 2) / 3 * 4) return Unexpected(errDataTooLong);
  auto payload = Base64Decode(rxpk.Data);
  if (!payload) return Unexpected(Error::Wrap("gateway: could not base64 decode data: %s", payload.error()));
  if (payload->empty()) return Unexpected(errDataEmpty);
  if (payload->size() > maxFrame) return Unexpected(errDataTooLong);
  gw::RXPacketBytes p;
  p.PHYPayload = std::move(*payload);
  gw::RXInfo& i = p.RXInfo;
  i.MAC = mac;
  i.Time = rxpk.Time.Time;
  i.Timestamp = rxpk.Tmst;
  // Truncation toward zero, as the forwarders' own consumers do: 868.0999999
  // MHz is 868099999 Hz, not rounded up. A value the integer cannot hold is
  // refused before the cast, which would be undefined.
  double hz = rxpk.Freq * 1000000;
  if (!(hz >= 0 && hz < 0x1p63)) return Unexpected(errFrequencyRange);
  i.Frequency = static_cast<int64_t>(hz);
  i.Channel = rxpk.Chan;
  i.RFChain = rxpk.RFCh;
  i.CRCStatus = rxpk.Stat;
  i.CodeRate = rxpk.CodR;
  i.RSSI = rxpk.RSSI;
  i.LoRaSNR = rxpk.LSNR;
  i.Size = rxpk.Size;
  i.DataRate = std::move(*rate);
  return p;
}

const Error errTXModulation = Error::New("gateway: downlink modulation unknown");
const Error errTXBitRate = Error::New("gateway: downlink FSK bit rate of 0");
const Error errTXCodeRate = Error::New("gateway: downlink LoRa coding rate not one of 4/5, 4/6, 4/7, 4/8");
const Error errTXFrequency = Error::New("gateway: downlink frequency outside 137 to 1020 MHz");
const Error errTXPower = Error::New("gateway: downlink power outside -128 to 127 dBm");

namespace {

// What the concentrators' radios tune to, all of them together.
constexpr int64_t minTXFrequency = 137'000'000, maxTXFrequency = 1'020'000'000;

bool knownCodeRate(std::string_view c) { return c == "4/5" || c == "4/6" || c == "4/7" || c == "4/8"; }

}  // namespace

Result<TXPK> newTXPKFromTXPacket(const gw::TXPacketBytes& packet) {
  const gw::TXInfo& i = packet.TXInfo;
  const bool lora = i.DataRate.Modulation == band::LoRaModulation;
  // Each of these a forwarder drops without a TX_ACK, or sends as something
  // else than asked.
  if (!lora && i.DataRate.Modulation != band::FSKModulation) return Unexpected(errTXModulation);
  if (!lora && i.DataRate.BitRate <= 0) return Unexpected(errTXBitRate);
  if (lora && !knownCodeRate(i.CodeRate)) return Unexpected(errTXCodeRate);
  if (i.Frequency < minTXFrequency || i.Frequency > maxTXFrequency) return Unexpected(errTXFrequency);
  if (i.Power < -128 || i.Power > 127) return Unexpected(errTXPower);
  TXPK t;
  t.Imme = i.Immediately;
  // A transmission that is not immediate needs its time, and 0 is one.
  if (!i.Immediately || i.Timestamp != 0) t.Tmst = i.Timestamp;
  t.Freq = static_cast<double>(i.Frequency) / 1000000;
  t.RFCh = 0;
  t.Powe = static_cast<int8_t>(i.Power);
  t.Modu = band::ModulationText(i.DataRate.Modulation);
  t.DatR = newDatRfromDataRate(i.DataRate);
  t.CodR = i.CodeRate;
  if (!lora) t.FDev = static_cast<uint16_t>(i.DataRate.BitRate / 2);
  t.IPol = i.IPol.value_or(lora);
  t.Size = static_cast<uint16_t>(packet.PHYPayload.size());
  t.Data = Base64Encode(packet.PHYPayload);
  return t;
}

void addIPToGatewayStatsPacket(gw::GatewayStatsPacket& stats, const UDPAddr& addr) {
  std::string ip = addr.IPString();
  // A zone names an interface of this host; it means nothing to the router.
  if (size_t zone = ip.find('%'); zone != std::string::npos) ip.resize(zone);
  // Compared after the zone is cut, so one address seen through two zones is listed once.
  // Appending keeps the order of arrival.
  if (std::find(stats.IP.begin(), stats.IP.end(), ip) == stats.IP.end()) stats.IP.push_back(std::move(ip));
}

gw::GatewayStatsPacket newGatewayStatsPacketFromStat(const lorawan::EUI64& mac, const Stat& stat,
                                                     const UDPAddr& from, const Registry& registry) {
  gw::GatewayStatsPacket p;
  p.MAC = mac;
  p.Time = stat.Time.Time;
  p.Latitude = stat.Lati;
  p.Longitude = stat.Long;
  p.Altitude = static_cast<double>(stat.Alti);
  p.RXPacketsReceived = stat.RXNb;
  p.RXPacketsReceivedOK = stat.RXOK;
  // DWNb and TXNb cross over by meaning: the first fills the received count, the second the
  // emitted one.
  p.TXPacketsReceived = stat.DWNb;
  p.TXPacketsEmitted = stat.TXNb;
  p.Platform = stat.Pfrm;
  p.ContactEmail = stat.Mail;
  p.Description = stat.Desc;
  addIPToGatewayStatsPacket(p, from);
  // An entry with a zero address length holds no address and adds nothing. When its IP equals the
  // sender's, the list keeps one copy, whatever the ports.
  if (auto g = registry.get(mac); g && g->addr.length != 0) addIPToGatewayStatsPacket(p, g->addr);
  return p;
}

}  // namespace ferrowick::gateway
