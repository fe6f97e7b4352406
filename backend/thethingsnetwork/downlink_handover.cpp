/*
 * Turns the conversion result of one router downlink into a single outcome: a packet put into the
 * hand-over, or a refusal with its own counter and error line. The conversion itself only names
 * the problem; the switch here decides how that problem is counted and worded, so both stay in
 * step for each case.
 */
#include "backend/thethingsnetwork/downlink_handover.h"

#include <string_view>

#include "backend/thethingsnetwork/convert.h"
#include "backend/thethingsnetwork/data_rate_text.h"
#include "common/log.h"

namespace ferrowick::thethingsnetwork {

namespace {

// Has texts only for the three problems that share the "downlink refused" line; the others carry
// their own message in the switch below and get "" here.
const char* downlinkReason(DownlinkProblem p) {
  switch (p) {
    case DownlinkProblem::PayloadTooLong: return "payload over 255 bytes";
    case DownlinkProblem::InvalidPower: return "power outside 0 to 255 dBm";
    case DownlinkProblem::ZeroFrequency: return "frequency 0";
    default: return "";
  }
}

}  // namespace

void DownlinkHandover::operator()(const lorawan::EUI64& mac, const router::DownlinkMessage& msg) const {
  auto refuse = [this](DownlinkRefusal why) { counters_.downlinksRefused[why].Add(); };
  // Logged before the conversion, so a downlink that is then refused shows up here too.
  log::Info("backend/thethingsnetwork: message received", log::F("gateway", mac));
  DownlinkConversion conv = newTXPacketFromDownlink(mac, msg);
  switch (conv.problem) {
    // The packet is dereferenced without a check, relying on the conversion to set it whenever it
    // reports None.
    case DownlinkProblem::None:
      // Refused only once the gateway side has closed the hand-over.
      if (!out_.Put(std::move(*conv.packet))) counters_.downlinksDiscarded.Add();
      return;
    case DownlinkProblem::NotLoRaWAN:
      refuse(DownlinkRefusal::NotLoRaWAN);
      log::Error("backend/thethingsnetwork: received non-Lora message", log::F("gateway", mac));
      return;
    case DownlinkProblem::InvalidDataRate:
      refuse(DownlinkRefusal::InvalidDataRate);
      log::Error("backend/thethingsnetwork: could not convert data rate",
                 log::F("gateway", mac), log::F("error", ErrInvalidDataRate));
      return;
    case DownlinkProblem::NoGatewayConfiguration:
      refuse(DownlinkRefusal::NoGatewayConfiguration);
      log::Error("backend/thethingsnetwork: received message without gateway configuration",
                 log::F("gateway", mac));
      return;
    case DownlinkProblem::PayloadTooLong:
    case DownlinkProblem::InvalidPower:
    case DownlinkProblem::ZeroFrequency:
      // The last branch takes whatever is left, so another case label added to this group would be
      // counted as ZeroFrequency unless this choice is extended too.
      refuse(conv.problem == DownlinkProblem::PayloadTooLong ? DownlinkRefusal::PayloadTooLong
             : conv.problem == DownlinkProblem::InvalidPower ? DownlinkRefusal::InvalidPower
                                                            : DownlinkRefusal::ZeroFrequency);
      log::Error("backend/thethingsnetwork: downlink refused", log::F("gateway", mac),
                 log::F("reason", std::string_view(downlinkReason(conv.problem))));
      return;
  }
}

}  // namespace ferrowick::thethingsnetwork
