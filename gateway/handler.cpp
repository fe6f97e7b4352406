#include "gateway/handler.h"

#include <string_view>

#include "common/log.h"
#include "common/utf8.h"
#include "gateway/conversions.h"
#include "gateway/datagram.h"

namespace ferrowick::gateway {

// Handle compares a branch's error with these two to pick the drop reason; other errors count as
// Malformed.
const Error errNewGatewayLimit = Error::New("gateway: new gateway over its address's allowance");
const Error errBacklog = Error::New("gateway: no room for the datagram's records");

namespace {

const Error errAtLeast4 = Error::New("gateway: at least 4 bytes of data are expected");

// The size check comes first because bytes 0 and 3 are read below. The cast does not check the
// type byte: {2, 0, 0, 9} passes here as type 9 and is refused by the default case in Handle.
Result<PacketType> readPacketType(std::span<const uint8_t> data) {
  if (data.size() < 4) return Unexpected(errAtLeast4);
  if (data[0] != 1 && data[0] != 2) return Unexpected(ErrInvalidProtocolVersion);
  return static_cast<PacketType>(data[3]);
}

// Types without a counter of their own, including byte values outside the enum, share Other, so
// input cannot create new counter labels.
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
  // The subtraction is unsigned and would wrap for a datagram under 12 bytes, hence the
  // precondition. The JSON text starts right after the header and the 8-byte identifier.
  std::string_view json(reinterpret_cast<const char*>(data.data()) + 12, data.size() - 12);
  return json.find("\"rxpk\"") != std::string_view::npos;
}

// The datagram trace (what came in, what went back) is at debug level: at
// the default level it would make the log grow faster than the traffic.
void logReply(const UDPAddr& to, PacketType type, uint8_t version) {
  log::Debug("gateway: sending udp packet to gateway", log::F("addr", to), log::F("type", PacketTypeText{type}),
             log::F("protocol_version", version));
}

void logReceived(const UDPAddr& from, PacketType type, uint8_t version) {
  log::Debug("gateway: received udp packet from gateway", log::F("addr", from), log::F("type", PacketTypeText{type}),
             log::F("protocol_version", version));
}

// A peer-caused line: the first of its gateway and kind at its own level,
// the rest (counted by the peer log) only at debug.
log::Level levelOf(bool first, log::Level level) { return first ? level : log::Level::Debug; }

}  // namespace

Handler::Handler(Clock& clock, Registry& registry, Admission& admission, RecordQueues& queues,
                 gateway::Counters& counters, PeerLog& peers, Activity* activity)
    : clock_(clock),
      registry_(registry),
      admission_(admission),
      queues_(queues),
      counters_(counters),
      peers_(peers),
      activity_(activity) {}

Error Handler::Handle(const UDPAddr& from, std::span<const uint8_t> data, Output& out) {
  auto type = readPacketType(data);
  if (!type) {
    counters_.datagramsReceived[DatagramType::Other].Add();
    counters_.datagramsDropped[DropReason::Malformed].Add();
    return type.error();
  }
  counters_.datagramsReceived[counted(*type)].Add();
  Error err;
  switch (*type) {
    case PacketType::PushData: err = handlePushData(from, data, out); break;
    case PacketType::PullData: err = handlePullData(from, data, out); break;
    case PacketType::TXACK: err = handleTXACK(from, data); break;
    default: err = Error::WithDetail("gateway: unknown packet type: %s", String(*type));
  }
  if (err == errNewGatewayLimit)
    counters_.datagramsDropped[DropReason::NewGatewayLimit].Add();
  else if (err == errBacklog)
    counters_.datagramsDropped[DropReason::Backlog].Add();
  else if (err)
    counters_.datagramsDropped[DropReason::Malformed].Add();
  // What is accepted is traced as it is accepted (below), before its
  // acknowledgement; what is refused here, before the caller's line.
  if (err) logReceived(from, *type, data[0]);
  return err;
}

// Any verdict but Refused lets the datagram go on. Check sets warn on only some refusals, which
// keeps a run of new identifiers from filling the log.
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
  // The frames handed on, for their lines once the datagram is accepted; one
  // list per thread, so that a datagram allocates none.
  const bool info = log::Enabled(log::Level::Info);
  thread_local std::vector<const RXPK*> handed;
  handed.clear();
  std::array<uint32_t, static_cast<size_t>(UplinkRefusal::Count)> refused{};
  for (const RXPK& rxpk : p.Payload.RXPK) {
    auto frame = rxpk.Unfit ? Result<gw::RXPacketBytes>(Unexpected(rxpk.Unfit)) : newRXPacketFromRXPK(mac, rxpk);
    if (!frame) {
      counters_.datagramsDropped[DropReason::Malformed].Add();
      counters_.framesRefused.Add();
      refused[static_cast<size_t>(UplinkRefusal::Invalid)]++;
      std::string_view why = frame.error().Text();
      bool first = peers_.Note(PeerEvent::FrameRefused, PeerSource::Gateway(mac), why);
      if (first || log::Enabled(log::Level::Debug)) {
        auto shown = ShownBytes(data);
        log::Level level = levelOf(first, log::Level::Error);
        std::string msg = "gateway: could not handle packet: " + BoundedText(why, peerTextShown);
        if (shown.size() < data.size())
          log::Write(level, msg,
                     std::array{log::F("addr", from), log::F("mac", mac), log::F("data_base64", log::Base64{shown}),
                                log::F("size", data.size())});
        else
          log::Write(level, msg,
                     std::array{log::F("addr", from), log::F("mac", mac), log::F("data_base64", log::Base64{shown})});
      }
      continue;
    }
    if (int8_t crc = frame->RXInfo.CRCStatus; crc != 1) {
      counters_.framesCRCDropped.Add();
      refused[static_cast<size_t>(crc == 0 ? UplinkRefusal::NoCRC : UplinkRefusal::CRC)]++;
      PeerEvent kind = crc == 0 ? PeerEvent::NoCRC : PeerEvent::CRCFailed;
      // Fixed texts for the two values forwarders send, so that a radio that
      // fails its CRC all day costs no allocation per frame; others are rare.
      std::string other;
      std::string_view what = "gateway: packet without CRC";
      if (crc == -1) {
        what = "gateway: invalid packet CRC: -1";
      } else if (crc != 0) {
        other = "gateway: invalid packet CRC: " + std::to_string(crc);
        what = other;
      }
      bool first = peers_.Note(kind, PeerSource::Gateway(mac), what);
      if (first || log::Enabled(log::Level::Debug))
        log::Write(levelOf(first, log::Level::Warning), what,
                   std::array{log::F("addr", from), log::F("mac", mac),
                              log::F("data", BoundedText(rxpk.Data, peerTextShown))});
      continue;
    }
    frames.push_back(std::move(*frame));
    if (info) handed.push_back(&rxpk);
  }
  if (!queues_.Reserve(mac, frames.size(), stats ? 1 : 0)) return errBacklog;

  if (activity_) activity_->PushData(mac, from, p.ProtocolVersion, frames, refused, stats ? &*stats : nullptr);
  logReceived(from, PacketType::PushData, p.ProtocolVersion);
  out.replies.push_back({from, {p.ProtocolVersion, data[1], data[2], static_cast<uint8_t>(PacketType::PushACK)}});
  logReply(from, PacketType::PushACK, p.ProtocolVersion);
  if (stats) {
    log::Debug("gateway: stat packet received", log::F("addr", from), log::F("mac", mac));
    out.records.stats.push_back(std::move(*stats));
  }
  if (!frames.empty()) {
    counters_.framesReceived.Add(frames.size());
    if (out.records.frames.size() < queues_.Shards()) out.records.frames.resize(queues_.Shards());
    auto& shard = out.records.frames[queues_.ShardOf(mac)];
    for (auto& f : frames) shard.push_back(std::move(f));
  }
  // The others had their line above. A line per good frame only at debug:
  // at the default level the log must not grow with the traffic, however
  // small the frames a sender makes up; the metrics count them.
  if (log::Enabled(log::Level::Debug))
    for (const RXPK* rxpk : handed)
      log::Debug("gateway: rxpk packet received", log::F("addr", from), log::F("mac", mac), log::F("data", rxpk->Data));
  return {};
}

Error Handler::handlePullData(const UDPAddr& from, std::span<const uint8_t> data, Output& out) {
  PullDataPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;
  lorawan::EUI64 mac{p.GatewayMAC};
  if (!admit(mac, from)) return errNewGatewayLimit;
  logReceived(from, PacketType::PullData, p.ProtocolVersion);
  std::optional<Gateway> before;
  if (auto err = registry_.set(mac, Gateway{from, clock_.Monotonic(), p.ProtocolVersion}, &before)) return err;
  if (activity_) activity_->PullData(mac, from, p.ProtocolVersion);
  if (!before) {
    if (peers_.Note(PeerEvent::FirstSeen, PeerSource::Gateway(mac), from.String()))
      log::Info("gateway: gateway first seen", log::F("addr", from), log::F("mac", mac),
                log::F("protocol_version", p.ProtocolVersion));
  } else if (!(before->addr == from) || before->protocolVersion != p.ProtocolVersion) {
    if (peers_.Note(PeerEvent::AddressChanged, PeerSource::Gateway(mac), from.String()))
      log::Info("gateway: gateway address changed", log::F("addr", from), log::F("mac", mac),
                log::F("previous_addr", before->addr), log::F("protocol_version", p.ProtocolVersion));
  }
  out.replies.push_back({from, {p.ProtocolVersion, data[1], data[2], static_cast<uint8_t>(PacketType::PullACK)}});
  logReply(from, PacketType::PullACK, p.ProtocolVersion);
  return {};
}

Error Handler::handleTXACK(const UDPAddr& from, std::span<const uint8_t> data) {
  TXACKPacket p;
  if (auto err = p.UnmarshalBinary(data)) return err;
  logReceived(from, PacketType::TXACK, p.ProtocolVersion);
  const bool asked = acks_.Take(p.GatewayMAC);
  std::string_view verdict = p.Payload ? std::string_view(p.Payload->TXPKACK.Error) : std::string_view();
  TXACKError e = p.Payload ? TXACKErrorFromText(verdict) : TXACKError::None;
  counters_.txACKs[e].Add();
  if (activity_) activity_->TXACK(p.GatewayMAC, e);
  // A gateway can send these unasked and with any text: an error, or one
  // beyond the downlinks sent, the first in full and the rest counted.
  bool first = true;
  log::Level level = log::Level::Info;
  if (e != TXACKError::None) {
    first = peers_.Note(PeerEvent::TXACKError, PeerSource::Gateway(p.GatewayMAC), verdict);
    level = log::Level::Error;
  } else if (!asked) {
    first = peers_.Note(PeerEvent::TXACKUnasked, PeerSource::Gateway(p.GatewayMAC), "");
  }
  if (!first && !log::Enabled(log::Level::Debug)) return {};
  level = levelOf(first, level);
  if (!p.Payload)
    log::Write(level, "gateway: tx ack received",
               std::array{log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken)});
  else
    log::Write(level, "gateway: tx ack received",
               std::array{log::F("mac", p.GatewayMAC), log::F("random_token", p.RandomToken),
                          log::F("error", BoundedText(verdict, peerVerdictShown))});
  return {};
}

}  // namespace ferrowick::gateway
