#include "gateway/handler.h"

#include <string_view>

#include "common/log.h"
#include "gateway/conversions.h"
#include "gateway/datagram.h"

namespace ferrowick::gateway {

const Error errNewGatewayLimit = Error::New("gateway: new gateway over its address's allowance");
const Error errBacklog = Error::New("gateway: no room for the datagram's records");

namespace {

const Error errAtLeast4 = Error::New("gateway: at least 4 bytes of data are expected");

Result<PacketType> readPacketType(std::span<const uint8_t> data) {
  if (data.size() < 4) return Unexpected(errAtLeast4);
  if (data[0] != 1 && data[0] != 2) return Unexpected(ErrInvalidProtocolVersion);
  return static_cast<PacketType>(data[3]);
}

DatagramType counted(PacketType t) {
  switch (t) {
    case PacketType::PushData: return DatagramType::PushData;
    case PacketType::PullData: return DatagramType::PullData;
    case PacketType::TXACK: return DatagramType::TXACK;
    default: return DatagramType::Other;
  }
}

// Whether a PUSH_DATA of 12 bytes or more has an "rxpk" key in its JSON,
// looked for as plain text so that the look costs next to nothing; the same
// text inside a string value matches too.
bool mentionsFrames(std::span<const uint8_t> data) {
  std::string_view json(reinterpret_cast<const char*>(data.data()) + 12, data.size() - 12);
  return json.find("\"rxpk\"") != std::string_view::npos;
}

void logReply(const UDPAddr& to, PacketType type, uint8_t version) {
  log::Info("gateway: sending udp packet to gateway", log::F("addr", to), log::F("type", PacketTypeText{type}),
            log::F("protocol_version", version));
}

}  // namespace

Handler::Handler(Clock& clock, Registry& registry, Admission& admission, RecordQueues& queues,
                 gateway::Counters& counters)
    : clock_(clock), registry_(registry), admission_(admission), queues_(queues), counters_(counters) {}

Error Handler::Handle(const UDPAddr& from, std::span<const uint8_t> data, Output& out) {
  auto type = readPacketType(data);
  if (!type) {
    counters_.datagramsReceived[DatagramType::Other].Add();
    counters_.datagramsDropped[DropReason::Malformed].Add();
    return type.error();
  }
  counters_.datagramsReceived[counted(*type)].Add();
  log::Info("gateway: received udp packet from gateway", log::F("addr", from), log::F("type", PacketTypeText{*type}),
            log::F("protocol_version", data[0]));
  Error err;
  switch (*type) {
    case PacketType::PushData: err = handlePushData(from, data, out); break;
    case PacketType::PullData: err = handlePullData(from, data, out); break;
    case PacketType::TXACK: err = handleTXACK(data); break;
    default: err = Error::WithDetail("gateway: unknown packet type: %s", String(*type));
  }
  if (err == errNewGatewayLimit)
    counters_.datagramsDropped[DropReason::NewGatewayLimit].Add();
  else if (err == errBacklog)
    counters_.datagramsDropped[DropReason::Backlog].Add();
  else if (err)
    counters_.datagramsDropped[DropReason::Malformed].Add();
  return err;
}

bool Handler::admit(const lorawan::EUI64& mac, const UDPAddr& from) {
  std::optional<uint64_t> warn;
  if (admission_.Check(mac, IPKey::Of(from), &warn) != Admission::Verdict::Refused) return true;
  if (warn)
    log::Warning("gateway: new gateway refused, its address is over its allowance", log::F("addr", from),
                 log::F("mac", mac), log::F("refused", *warn));
  return false;
}

Error Handler::handlePushData(const UDPAddr& from, std::span<const uint8_t> data, Output& out) {
  // A datagram with frames for a full queue is refused after its parse
  // anyway; refused before it, it costs next to nothing, and parsing is what
  // a bridge that is behind can least afford. Seldom, its frames would all
  // have failed their CRC or been malformed, and the datagram acknowledged
  // with nothing to keep; it now goes unacknowledged like the others.
  if (auto mac = GatewayMACOf(data); mac && queues_.FramesFull(*mac) && mentionsFrames(data))
    return errBacklog;
  PushDataPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;
  const lorawan::EUI64& mac = p.GatewayMAC;
  if (!admit(mac, from)) return errNewGatewayLimit;

  std::optional<gw::GatewayStatsPacket> stats;
  if (p.Payload.Stat) {
    counters_.statsReceived.Add();
    stats = newGatewayStatsPacketFromStat(mac, *p.Payload.Stat, from, registry_);
  }
  std::vector<gw::RXPacketBytes> frames;
  frames.reserve(p.Payload.RXPK.size());
  for (const RXPK& rxpk : p.Payload.RXPK) {
    auto frame = rxpk.Unfit ? Result<gw::RXPacketBytes>(Unexpected(rxpk.Unfit)) : newRXPacketFromRXPK(mac, rxpk);
    if (!frame) {
      counters_.datagramsDropped[DropReason::Malformed].Add();
      if (log::Enabled(log::Level::Error))
        log::Error("gateway: could not handle packet: " + std::string(frame.error().Text()), log::F("addr", from),
                   log::F("data_base64", log::Base64{data}));
      continue;
    }
    if (frame->RXInfo.CRCStatus != 1) {
      counters_.framesCRCDropped.Add();
      if (log::Enabled(log::Level::Warning))
        log::Warning("gateway: invalid packet CRC: " + std::to_string(frame->RXInfo.CRCStatus), log::F("addr", from),
                     log::F("mac", mac), log::F("data", rxpk.Data));
      continue;
    }
    frames.push_back(std::move(*frame));
  }
  if (!queues_.Reserve(mac, frames.size(), stats ? 1 : 0)) return errBacklog;

  out.replies.push_back({from, {p.ProtocolVersion, data[1], data[2], static_cast<uint8_t>(PacketType::PushACK)}});
  logReply(from, PacketType::PushACK, p.ProtocolVersion);
  if (stats) {
    log::Info("gateway: stat packet received", log::F("addr", from), log::F("mac", mac));
    out.records.stats.push_back(std::move(*stats));
  }
  if (!frames.empty()) {
    counters_.framesReceived.Add(frames.size());
    if (out.records.frames.size() < queues_.Shards()) out.records.frames.resize(queues_.Shards());
    auto& shard = out.records.frames[queues_.ShardOf(mac)];
    for (auto& f : frames) shard.push_back(std::move(f));
  }
  if (log::Enabled(log::Level::Info))
    for (const RXPK& rxpk : p.Payload.RXPK)
      log::Info("gateway: rxpk packet received", log::F("addr", from), log::F("mac", mac), log::F("data", rxpk.Data));
  return {};
}

Error Handler::handlePullData(const UDPAddr& from, std::span<const uint8_t> data, Output& out) {
  PullDataPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;
  lorawan::EUI64 mac{p.GatewayMAC};
  if (!admit(mac, from)) return errNewGatewayLimit;
  if (auto err = registry_.set(mac, Gateway{from, clock_.Monotonic(), p.ProtocolVersion})) return err;
  out.replies.push_back({from, {p.ProtocolVersion, data[1], data[2], static_cast<uint8_t>(PacketType::PullACK)}});
  logReply(from, PacketType::PullACK, p.ProtocolVersion);
  return {};
}

Error Handler::handleTXACK(std::span<const uint8_t> data) {
  TXACKPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;
  if (!p.Payload) {
    counters_.txACKs[TXACKError::None].Add();
    log::Info("gateway: tx ack received", log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken));
    return {};
  }
  const std::string& verdict = p.Payload->TXPKACK.Error;
  TXACKError e = TXACKErrorFromText(verdict);
  counters_.txACKs[e].Add();
  if (e == TXACKError::None)
    log::Info("gateway: tx ack received", log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken),
              log::F("error", verdict));
  else
    log::Error("gateway: tx ack received", log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken),
               log::F("error", verdict));
  return {};
}

}  // namespace ferrowick::gateway
