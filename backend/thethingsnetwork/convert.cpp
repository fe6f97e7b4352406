#include "backend/thethingsnetwork/convert.h"

#include <cmath>

#include "backend/thethingsnetwork/data_rate_text.h"

namespace ferrowick::thethingsnetwork {

router::UplinkMessage convertRXPacket(const gw::RXPacketBytes& frame, TimePoint now) {
  router::UplinkMessage msg;
  convertRXPacketInto(frame, now, msg);
  return msg;
}

void convertRXPacketInto(const gw::RXPacketBytes& frame, TimePoint now,
                         router::UplinkMessage& msg) {
  const gw::RXInfo& rx = frame.RXInfo;
  // Every field this sets is set or cleared on each call, never the message
  // cleared as a whole: Clear would free its submessages, and a message
  // refilled in place keeps its allocations.
  msg.set_payload(frame.PHYPayload.data(), frame.PHYPayload.size());

  auto* lw = msg.mutable_protocol_metadata()->mutable_lorawan();
  if (rx.DataRate.Modulation == band::FSKModulation) {
    lw->set_modulation(::lorawan::FSK);
    lw->set_bit_rate(static_cast<uint32_t>(rx.DataRate.BitRate));
    lw->clear_data_rate();
  } else {
    lw->set_modulation(::lorawan::LORA);
    lw->clear_bit_rate();
    if (rx.DataRate.Modulation == band::LoRaModulation)
      lw->set_data_rate(DataRateText(rx.DataRate));
    else
      lw->clear_data_rate();
  }
  lw->set_coding_rate(rx.CodeRate);

  auto* gm = msg.mutable_gateway_metadata();
  // Written in place: the EUI's text is one character longer than a short
  // string holds, so a text made first would cost an allocation per frame.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string& id = *gm->mutable_gateway_id();
  id.assign("eui-");
  id.resize(4 + 2 * rx.MAC.bytes.size());
  for (size_t i = 0; i < rx.MAC.bytes.size(); i++) {
    id[4 + 2 * i] = kDigits[rx.MAC.bytes[i] >> 4];
    id[5 + 2 * i] = kDigits[rx.MAC.bytes[i] & 0xF];
  }
  gm->set_timestamp(rx.Timestamp);
  gm->clear_time();
  if (rx.Time) {
    double apart = std::abs(std::chrono::duration<double>(now - *rx.Time).count());
    if (apart <= 60) gm->set_time(rx.Time->time_since_epoch().count());
  }
  gm->set_rf_chain(static_cast<uint32_t>(rx.RFChain));
  gm->set_channel(static_cast<uint32_t>(rx.Channel));
  gm->set_frequency(static_cast<uint64_t>(rx.Frequency));
  gm->set_rssi(static_cast<float>(rx.RSSI));
  gm->set_snr(static_cast<float>(rx.LoRaSNR));
}

gateway::Status convertStatsPacket(const gateway::Status& statusTemplate,
                                   const gw::GatewayStatsPacket& stats) {
  gateway::Status st = statusTemplate;
  // The zero time has no place on the nanosecond scale; it is sent as 0.
  if (stats.Time) st.set_time(stats.Time->time_since_epoch().count());
  st.set_rx_in(static_cast<uint32_t>(stats.RXPacketsReceived));
  st.set_rx_ok(static_cast<uint32_t>(stats.RXPacketsReceivedOK));

  st.set_tx_in(static_cast<uint32_t>(stats.TXPacketsReceived));
  st.set_tx_ok(static_cast<uint32_t>(stats.TXPacketsEmitted));
  st.set_platform(stats.Platform);
  st.set_contact_email(stats.ContactEmail);
  st.set_description(stats.Description);
  // add_ip appends, so addresses already in the template stay in front of these.
  for (const auto& ip : stats.IP) st.add_ip(ip);

  // Three zeros mean no position, while a single nonzero value is enough for one. Leaving gps
  // absent, rather than zero, is what lets completeStatusFromSettings supply the account's
  // location.
  if (stats.Latitude != 0 || stats.Longitude != 0 || stats.Altitude != 0) {
    auto* gps = st.mutable_gps();
    gps->set_latitude(static_cast<float>(stats.Latitude));
    gps->set_longitude(static_cast<float>(stats.Longitude));
    gps->set_altitude(static_cast<int32_t>(stats.Altitude));
  }
  return st;
}

void completeStatusFromSettings(gateway::Status& status, const AccountGateway& settings) {
  // The position is taken whole from one source: the account's altitude is used only together with
  // its location, never added to a gps the gateway reported.
  if (!status.has_gps() && settings.Location) {
    auto* gps = status.mutable_gps();
    gps->set_latitude(static_cast<float>(settings.Location->Latitude));
    gps->set_longitude(static_cast<float>(settings.Location->Longitude));
    gps->set_altitude(static_cast<int32_t>(settings.Altitude));
  }
  if (status.description().empty() && settings.Description) {
    status.set_description(*settings.Description);
  }
  // Brand "Kerlink" and model "iBTS" give "Kerlink iBTS"; with neither, the platform stays empty.
  if (status.platform().empty()) {
    std::string platform;
    if (settings.Brand) platform += *settings.Brand;
    if (settings.Model) platform += " " + *settings.Model;
    status.set_platform(platform);
  }
}

DownlinkConversion newTXPacketFromDownlink(const lorawan::EUI64& mac,
                                           const router::DownlinkMessage& msg) {
  DownlinkConversion out;
  if (!msg.has_protocol_configuration() || !msg.protocol_configuration().has_lorawan()) {
    out.problem = DownlinkProblem::NotLoRaWAN;
    return out;
  }
  // Without it there is no frequency or time to send at; a zero frequency
  // would only be refused by the gateway.
  if (!msg.has_gateway_configuration()) {
    out.problem = DownlinkProblem::NoGatewayConfiguration;
    return out;
  }
  const auto& lw = msg.protocol_configuration().lorawan();
  const auto& gc = msg.gateway_configuration();
  // What cannot be sent as asked is not sent at all.
  if (msg.payload().size() > 255) {
    out.problem = DownlinkProblem::PayloadTooLong;
    return out;
  }
  if (gc.power() < -128 || gc.power() > 127) {
    out.problem = DownlinkProblem::InvalidPower;
    return out;
  }
  if (gc.frequency() == 0) {
    out.problem = DownlinkProblem::ZeroFrequency;
    return out;
  }

  gw::TXPacketBytes tx;
  tx.TXInfo.MAC = mac;
  tx.TXInfo.Immediately = false;
  tx.TXInfo.Timestamp = gc.timestamp();
  tx.TXInfo.Frequency = static_cast<int64_t>(gc.frequency());
  tx.TXInfo.Power = gc.power();
  tx.TXInfo.CodeRate = lw.coding_rate();
  switch (lw.modulation()) {
    case ::lorawan::LORA: {
      auto dr = ParseDataRate(lw.data_rate());
      if (!dr) {
        out.problem = DownlinkProblem::InvalidDataRate;
        return out;
      }
      tx.TXInfo.DataRate = *dr;
      break;
    }
    case ::lorawan::FSK:
      tx.TXInfo.DataRate.Modulation = band::FSKModulation;
      tx.TXInfo.DataRate.BitRate = lw.bit_rate();
      break;
    default:
      break;
  }
  tx.PHYPayload.assign(msg.payload().begin(), msg.payload().end());
  out.packet = std::move(tx);
  return out;
}

}  // namespace ferrowick::thethingsnetwork
