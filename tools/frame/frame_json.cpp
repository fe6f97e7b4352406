/*
 * Decodes a LoRaWAN PHY payload and describes it as JSON whose keys stay in insertion order.
 * PayloadFromText turns pasted text into bytes; InspectFrame decodes them and picks dataFrame,
 * joinRequest or joinAccept by the type of the decoded MACPayload, and those builders rely on that
 * choice for their unchecked casts. All of them work on one PHYPayload, and two change it: the
 * full counter is stored before the MIC check, and a join accept is decrypted before its fields
 * and MIC are read. A missing key is not an error; it leaves out the verdict or shows the bytes
 * still encrypted.
 */
#include "tools/frame/frame_json.h"

#include <cctype>

#include "common/base64.h"
#include "common/hex.h"
#include "lorawan/phypayload.h"

namespace ferrowick::frame {

using nlohmann::ordered_json;
using namespace lorawan;

namespace {

std::string hex(std::span<const uint8_t> b) { return HexEncode(b); }

// One CID names a request in one direction and its answer in the other, so the direction selects
// the table. The tables start at CID 0x02 and end at 0x0A: 0x03 is index 1, LinkADRAns on an
// uplink and LinkADRReq on a downlink. A new CID in that range needs an entry in both.
const char* commandName(bool uplink, CID cid) {
  static constexpr const char* down[] = {"LinkCheckAns",     "LinkADRReq",      "DutyCycleReq",
                                         "RXParamSetupReq",  "DevStatusReq",    "NewChannelReq",
                                         "RXTimingSetupReq", "TxParamSetupReq", "DlChannelReq"};
  static constexpr const char* up[] = {"LinkCheckReq",     "LinkADRAns",      "DutyCycleAns",
                                       "RXParamSetupAns",  "DevStatusAns",    "NewChannelAns",
                                       "RXTimingSetupAns", "TxParamSetupAns", "DlChannelAns"};
  if (cid >= 0x02 && cid <= 0x0A) return (uplink ? up : down)[cid - 2];
  if (cid >= 0x80) return "Proprietary";
  return "Unknown";
}

// Chooses the fields by the payload's concrete type, so no direction is needed here. A type
// without a branch gives an empty object rather than an error.
ordered_json payloadJSON(const MACCommandPayload& p) {
  ordered_json j = ordered_json::object();
  if (auto* x = dynamic_cast<const LinkCheckAnsPayload*>(&p)) {
    j["margin"] = x->Margin;
    j["gw_cnt"] = x->GwCnt;
  } else if (auto* x = dynamic_cast<const LinkADRReqPayload*>(&p)) {
    j["data_rate"] = x->DataRate;
    j["tx_power"] = x->TXPower;
    ordered_json channels = ordered_json::array();
    // Lists the positions of the set bits, so a mask of 0x0007 becomes [0,1,2]. Positions are
    // relative to the mask; ch_mask_cntl is reported separately and not added in.
    for (size_t i = 0; i < x->ChMask.size(); i++) {
      if (x->ChMask[i]) channels.push_back(i);
    }
    j["ch_mask"] = channels;
    j["ch_mask_cntl"] = x->Redundancy.ChMaskCntl;
    j["nb_rep"] = x->Redundancy.NbRep;
  } else if (auto* x = dynamic_cast<const LinkADRAnsPayload*>(&p)) {
    j["channel_mask_ack"] = x->ChannelMaskACK;
    j["data_rate_ack"] = x->DataRateACK;
    j["power_ack"] = x->PowerACK;
  } else if (auto* x = dynamic_cast<const DutyCycleReqPayload*>(&p)) {
    j["max_dc_cycle"] = x->MaxDCCycle;
  } else if (auto* x = dynamic_cast<const RX2SetupReqPayload*>(&p)) {
    j["frequency"] = x->Frequency;
    j["rx2_data_rate"] = x->DLSettings.RX2DataRate;
    j["rx1_dr_offset"] = x->DLSettings.RX1DROffset;
  } else if (auto* x = dynamic_cast<const RX2SetupAnsPayload*>(&p)) {
    j["channel_ack"] = x->ChannelACK;
    j["rx2_data_rate_ack"] = x->RX2DataRateACK;
    j["rx1_dr_offset_ack"] = x->RX1DROffsetACK;
  } else if (auto* x = dynamic_cast<const DevStatusAnsPayload*>(&p)) {
    j["battery"] = x->Battery;
    j["margin"] = x->Margin;
  } else if (auto* x = dynamic_cast<const NewChannelReqPayload*>(&p)) {
    j["ch_index"] = x->ChIndex;
    j["freq"] = x->Freq;
    j["max_dr"] = x->MaxDR;
    j["min_dr"] = x->MinDR;
  } else if (auto* x = dynamic_cast<const NewChannelAnsPayload*>(&p)) {
    j["channel_frequency_ok"] = x->ChannelFrequencyOK;
    j["data_rate_range_ok"] = x->DataRateRangeOK;
  } else if (auto* x = dynamic_cast<const RXTimingSetupReqPayload*>(&p)) {
    j["delay"] = x->Delay;
  } else if (auto* x = dynamic_cast<const TXParamSetupReqPayload*>(&p)) {
    j["downlink_dwell_time"] = x->DownlinkDwelltime;
    j["uplink_dwell_time"] = x->UplinkDwellTime;
    j["max_eirp"] = x->MaxEIRP;
  } else if (auto* x = dynamic_cast<const DLChannelReqPayload*>(&p)) {
    j["ch_index"] = x->ChIndex;
    j["freq"] = x->Freq;
  } else if (auto* x = dynamic_cast<const DLChannelAnsPayload*>(&p)) {
    j["uplink_frequency_exists"] = x->UplinkFrequencyExists;
    j["channel_frequency_ok"] = x->ChannelFrequencyOK;
  }
  return j;
}

ordered_json commandJSON(bool uplink, const MACCommand& c) {
  ordered_json j;
  j["cid"] = c.CID;
  j["name"] = commandName(uplink, c.CID);
  // Commands without a payload, such as DevStatusReq, get no "payload" key at all.
  if (c.Payload) j["payload"] = payloadJSON(*c.Payload);
  return j;
}

// Three outcomes: no key leaves mic_valid out, a match gives true, and both a mismatch and a
// failed computation give false.
void addMIC(ordered_json& j, const PHYPayload& p, const std::optional<AES128Key>& key) {
  if (!key) return;
  auto valid = p.ValidateMIC(*key);
  j["mic_valid"] = valid.has_value() && *valid;
}

Result<ordered_json> dataFrame(PHYPayload& p, const InspectOptions& opts) {
  auto& mac = static_cast<MACPayload&>(*p.MACPayload);
  const bool uplink = p.isUplink();
  FHDR& h = mac.FHDR;
  // The radio frame carries only the low 16 bits of the counter. With --fcnt 65537 the low half is
  // 1, which must equal the received value; 2 would be refused for the same frame.
  if (opts.fCnt) {
    if ((*opts.fCnt & 0xFFFF) != h.FCnt) {
      return Unexpected(Error::New("--fcnt " + std::to_string(*opts.fCnt) +
                                   " does not match the frame counter on air (" +
                                   std::to_string(h.FCnt) + ", the low 16 bits)"));
    }
    // h refers into p, so this also changes the counter that ValidateMIC sees. It has to stay
    // ahead of addMIC: with the upper bits missing, a frame whose real counter is 65537 would be
    // checked as 1 and fail.
    h.FCnt = *opts.fCnt;
  }
  ordered_json j;
  j["mtype"] = String(p.MHDR.MType);
  j["major"] = static_cast<int>(p.MHDR.Major);
  j["mic"] = hex(p.MIC);
  j["dev_addr"] = h.DevAddr.String();
  j["fctrl"] = {{"adr", h.FCtrl.ADR},
                {"adr_ack_req", h.FCtrl.ADRACKReq},
                {"ack", h.FCtrl.ACK},
                {"fpending", h.FCtrl.FPending},
                {"fopts_len", h.FCtrl.FOptsLen()}};
  j["fcnt"] = h.FCnt;
  ordered_json fopts = ordered_json::array();
  for (const auto& c : h.FOpts) fopts.push_back(commandJSON(uplink, c));
  j["fopts"] = fopts;
  if (mac.FPort) j["fport"] = *mac.FPort;
  addMIC(j, p, opts.nwkSKey);

  if (mac.FRMPayload.empty()) return j;
  // Until DecryptFRMPayload runs, the payload is one DataPayload item. This reference points into
  // that item, so it must not be used after that call.
  const auto& cipher = static_cast<const DataPayload&>(*mac.FRMPayload[0]).Bytes;
  // Port 0 carries MAC commands under the network key; other ports use the application key. An
  // absent port compares unequal to 0 and is caught by the next condition.
  const std::optional<AES128Key>& key = mac.FPort == uint8_t{0} ? opts.nwkSKey : opts.appSKey;
  if (!key || !mac.FPort) {
    j["frm_payload"] = hex(cipher);
    j["frm_payload_decrypted"] = false;
    return j;
  }
  // Encrypting again decrypts, because the cipher XORs the payload with a key stream. That stream
  // depends on direction, address and full counter, so a wrong key or counter gives garbage
  // without an error; frm_payload_decrypted says only that a key was applied.
  auto plain = EncryptFRMPayload(*key, uplink, h.DevAddr, h.FCnt, cipher);
  if (!plain) return Unexpected(plain.error());
  j["frm_payload"] = hex(*plain);
  j["frm_payload_decrypted"] = true;
  if (*mac.FPort == 0) {
    // A second decryption, this time inside p, turns the payload items into MAC commands. An error
    // does not fail the frame: the commands found in the list are still shown, with the error text
    // beside them.
    Error err = p.DecryptFRMPayload(*key);
    ordered_json commands = ordered_json::array();
    for (const auto& item : mac.FRMPayload) {
      if (auto* c = dynamic_cast<const MACCommand*>(item.get()))
        commands.push_back(commandJSON(uplink, *c));
    }
    j["mac_commands"] = commands;
    if (err) j["mac_commands_error"] = std::string(err.Text());
  }
  return j;
}

// A join request is not encrypted, so its fields are shown with or without a key; appKey serves
// only the MIC check.
ordered_json joinRequest(const PHYPayload& p, const InspectOptions& opts) {
  const auto& jr = static_cast<const JoinRequestPayload&>(*p.MACPayload);
  ordered_json j;
  j["mtype"] = String(p.MHDR.MType);
  j["major"] = static_cast<int>(p.MHDR.Major);
  j["mic"] = hex(p.MIC);
  j["app_eui"] = jr.AppEUI.String();
  j["dev_eui"] = jr.DevEUI.String();
  j["dev_nonce"] = hex(jr.DevNonce);
  addMIC(j, p, opts.appKey);
  return j;
}

Result<ordered_json> joinAccept(PHYPayload& p, const InspectOptions& opts) {
  ordered_json j;
  j["mtype"] = String(p.MHDR.MType);
  j["major"] = static_cast<int>(p.MHDR.Major);
  // The MIC of a join accept is encrypted together with the payload, so without the key "mic"
  // shows its encrypted form and no check is possible.
  if (!opts.appKey) {
    j["mic"] = hex(p.MIC);
    j["encrypted_payload"] = hex(static_cast<const DataPayload&>(*p.MACPayload).Bytes);
    return j;
  }
  // Decryption replaces both the payload object and the MIC in p. The cast to JoinAcceptPayload
  // and the reading of p.MIC are valid only after it succeeds.
  if (Error err = p.DecryptJoinAcceptPayload(*opts.appKey)) {
    return Unexpected(Error::Wrap("cannot decrypt the join accept: %s", err));
  }
  const auto& ja = static_cast<const JoinAcceptPayload&>(*p.MACPayload);
  j["mic"] = hex(p.MIC);
  j["app_nonce"] = hex(ja.AppNonce);
  j["net_id"] = hex(ja.NetID);
  j["dev_addr"] = ja.DevAddr.String();
  j["dl_settings"] = {{"rx1_dr_offset", ja.DLSettings.RX1DROffset},
                      {"rx2_data_rate", ja.DLSettings.RX2DataRate}};
  j["rx_delay"] = ja.RXDelay;
  // The channel list is optional in a join accept, and the key is absent when the frame has none.
  if (ja.CFList) j["cf_list"] = std::vector<uint32_t>(ja.CFList->begin(), ja.CFList->end());
  addMIC(j, p, opts.appKey);
  return j;
}

}  // namespace

Result<std::vector<uint8_t>> PayloadFromText(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string_view digits = text;
  // Only the hex reading drops the prefix; the Base64 decoder below gets the whole trimmed text.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  // Hex wins when both readings are possible: "abcd" becomes the two bytes ab cd, not the three
  // bytes Base64 would give. Empty text and a bare "0x" do not count as hex.
  bool allHex = !digits.empty() && digits.size() % 2 == 0;
  for (char c : digits) allHex = allHex && std::isxdigit(static_cast<unsigned char>(c));
  if (allHex) return HexDecode(digits);
  auto bytes = Base64Decode(text);
  if (!bytes) {
    return Unexpected(
        Error::Wrap("the payload is neither hexadecimal nor Base64: %s", bytes.error()));
  }
  return bytes;
}

Result<ordered_json> InspectFrame(std::span<const uint8_t> phy, const InspectOptions& opts) {
  PHYPayload p;
  if (Error err = p.UnmarshalBinary(phy)) {
    return Unexpected(Error::Wrap("cannot decode the PHY payload: %s", err));
  }
  // The order does not matter, but what matches neither type goes to joinAccept, which expects a
  // still encrypted payload held as DataPayload.
  if (dynamic_cast<const MACPayload*>(p.MACPayload.get()) != nullptr) return dataFrame(p, opts);
  if (dynamic_cast<const JoinRequestPayload*>(p.MACPayload.get()) != nullptr) {
    return joinRequest(p, opts);
  }
  return joinAccept(p, opts);
}

}  // namespace ferrowick::frame
