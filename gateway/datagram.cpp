/*
 * Writes and reads the six packet-forwarder datagrams, which all start with version, token (low
 * byte first) and type. Each reader passes its own Rule to checkHeader, then stores the header
 * fields and hands any body to the JSON payload. A writer with a body produces the JSON first, so
 * a failure returns before a buffer exists; header then starts the buffer, and identifier and body
 * are appended. GatewayMACOf works apart from this and looks only at length and identifier.
 */
#include "gateway/datagram.h"

#include <algorithm>
#include <string_view>

namespace ferrowick::gateway {

const Error ErrInvalidProtocolVersion = Error::New("gateway: invalid protocol version");

std::optional<lorawan::EUI64> GatewayMACOf(std::span<const uint8_t> data) {
  // Four header bytes plus the eight of the identifier.
  if (data.size() < 12) return std::nullopt;
  lorawan::EUI64 mac;
  std::copy(data.begin() + 4, data.begin() + 12, mac.bytes.begin());
  return mac;
}

namespace {

const Error errPushDataLength = Error::New("gateway: at least 13 bytes are expected");
const Error errFourBytes = Error::New("gateway: 4 bytes of data are expected");
const Error errPullDataLength = Error::New("gateway: 12 bytes of data are expected");
const Error errPullRespLength = Error::New("gateway: at least 5 bytes of data are expected");
const Error errTXACKLength = Error::New("gateway: at least 12 bytes of data are expected");

// What one reader demands of a datagram, built in place for each call.
struct Rule {
  // True when length is the only size allowed, false when it is the minimum.
  bool exact;
  size_t length;
  // Not owned; the readers point it at the constants above.
  const Error* lengthErr;
  PacketType type;
  const char* mismatch;
};

Error checkHeader(std::span<const uint8_t> d, const Rule& r) {
  // Has to come first: the checks below index bytes 3 and 0, which a shorter datagram would not
  // have.
  if (r.exact ? d.size() != r.length : d.size() < r.length) return *r.lengthErr;
  if (d[3] != static_cast<uint8_t>(r.type))
    return Error::WithDetail("gateway: identifier mismatch (%s expected)", r.mismatch);
  if (d[0] != 1 && d[0] != 2) return ErrInvalidProtocolVersion;
  return {};
}

// Bytes 0x34, 0x12 give 0x1234. The caller must have checked the length already.
uint16_t token(std::span<const uint8_t> d) { return static_cast<uint16_t>(d[1] | d[2] << 8); }

// Returns just the four header bytes; reserve is the full datagram length, so that the later
// appends need not reallocate.
std::vector<uint8_t> header(uint8_t version, uint16_t tok, PacketType t, size_t reserve) {
  std::vector<uint8_t> out;
  out.reserve(reserve);
  out.push_back(version);
  out.push_back(static_cast<uint8_t>(tok & 0xFF));
  out.push_back(static_cast<uint8_t>(tok >> 8));
  out.push_back(static_cast<uint8_t>(t));
  return out;
}

// The view borrows the datagram's bytes. from must not exceed the size, or the subtraction wraps;
// the length rules of the readers ensure that.
std::string_view body(std::span<const uint8_t> d, size_t from) {
  return {reinterpret_cast<const char*>(d.data()) + from, d.size() - from};
}

void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

Result<std::vector<uint8_t>> PushDataPacket::MarshalBinary() const {
  auto json = Payload.MarshalJSON();
  if (!json) return Unexpected(json.error());
  auto out = header(ProtocolVersion, RandomToken, PacketType::PushData, 12 + json->size());
  out.insert(out.end(), GatewayMAC.bytes.begin(), GatewayMAC.bytes.end());
  append(out, *json);
  return out;
}

Error PushDataPacket::UnmarshalBinary(std::span<const uint8_t> d) {
  // 13 is the 12 bytes before the body plus at least one byte of JSON.
  if (auto err = checkHeader(d, {false, 13, &errPushDataLength, PacketType::PushData, "PUSH_DATA"}))
    return err;
  ProtocolVersion = d[0];
  RandomToken = token(d);
  std::copy(d.begin() + 4, d.begin() + 12, GatewayMAC.bytes.begin());
  return Payload.UnmarshalJSON(body(d, 12));
}

std::vector<uint8_t> PushACKPacket::MarshalBinary() const {
  return header(ProtocolVersion, RandomToken, PacketType::PushACK, 4);
}

Error PushACKPacket::UnmarshalBinary(std::span<const uint8_t> d) {
  if (auto err = checkHeader(d, {true, 4, &errFourBytes, PacketType::PushACK, "PUSH_ACK"})) return err;
  ProtocolVersion = d[0];
  RandomToken = token(d);
  return {};
}

std::vector<uint8_t> PullDataPacket::MarshalBinary() const {
  auto out = header(ProtocolVersion, RandomToken, PacketType::PullData, 12);
  out.insert(out.end(), GatewayMAC.begin(), GatewayMAC.end());
  return out;
}

Error PullDataPacket::UnmarshalBinary(std::span<const uint8_t> d) {
  // The length is exact here, so a single trailing byte is refused.
  if (auto err = checkHeader(d, {true, 12, &errPullDataLength, PacketType::PullData, "PULL_DATA"}))
    return err;
  ProtocolVersion = d[0];
  RandomToken = token(d);
  std::copy(d.begin() + 4, d.begin() + 12, GatewayMAC.begin());
  return {};
}

Result<std::vector<uint8_t>> PullRespPacket::MarshalBinary() const {
  auto json = Payload.MarshalJSON();
  if (!json) return Unexpected(json.error());
  // A local copy keeps the record unchanged. With token 0xBEEF, version 1 sends 00 00 and any
  // other version EF BE.
  uint16_t tok = ProtocolVersion == 1 ? 0 : RandomToken;
  auto out = header(ProtocolVersion, tok, PacketType::PullResp, 4 + json->size());
  append(out, *json);
  return out;
}

Error PullRespPacket::UnmarshalBinary(std::span<const uint8_t> d) {
  if (auto err = checkHeader(d, {false, 5, &errPullRespLength, PacketType::PullResp, "PULL_RESP"}))
    return err;
  ProtocolVersion = d[0];
  RandomToken = token(d);
  // This type carries no gateway identifier, so the body starts right after the header.
  return Payload.UnmarshalJSON(body(d, 4));
}

std::vector<uint8_t> PullACKPacket::MarshalBinary() const {
  return header(ProtocolVersion, RandomToken, PacketType::PullACK, 4);
}

Error PullACKPacket::UnmarshalBinary(std::span<const uint8_t> d) {
  if (auto err = checkHeader(d, {true, 4, &errFourBytes, PacketType::PullACK, "PULL_ACK"})) return err;
  ProtocolVersion = d[0];
  RandomToken = token(d);
  return {};
}

Result<std::vector<uint8_t>> TXACKPacket::MarshalBinary() const {
  std::string json;
  // Without a payload the text stays empty and the datagram ends after the identifier, at 12
  // bytes.
  if (Payload) {
    auto j = Payload->MarshalJSON();
    if (!j) return Unexpected(j.error());
    json = std::move(*j);
  }
  auto out = header(ProtocolVersion, RandomToken, PacketType::TXACK, 12 + json.size());
  out.insert(out.end(), GatewayMAC.bytes.begin(), GatewayMAC.bytes.end());
  append(out, json);
  return out;
}

Error TXACKPacket::UnmarshalBinary(std::span<const uint8_t> d) {
  if (auto err = checkHeader(d, {false, 12, &errTXACKLength, PacketType::TXACK, "TXACK"})) return err;
  ProtocolVersion = d[0];
  RandomToken = token(d);
  std::copy(d.begin() + 4, d.begin() + 12, GatewayMAC.bytes.begin());
  // A bare acknowledgement is complete at 12 bytes. Without this return, an empty body would go to
  // the JSON reader.
  if (d.size() == 12) return {};
  // Created before decoding, so a body of "{}" leaves a payload that is present, distinct from no
  // body.
  Payload.emplace();
  return Payload->UnmarshalJSON(body(d, 12));
}

}  // namespace ferrowick::gateway
