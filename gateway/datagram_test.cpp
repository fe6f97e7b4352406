/*
 * Checks the datagram readers and writers against bytes put together by hand. The hdr and withBody
 * helpers build input without calling the code under test, so they also serve as the expected
 * output of the writers. The tests cover the order of the reader checks, what a failed check
 * leaves behind, the exact layout, the token rule of PULL_RESP, and the difference between a
 * missing and an empty TX_ACK body. Round trips come last and compare what a reader recovers with
 * what was written.
 */
#include "gateway/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowick::gateway {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes head by value, so the caller's bytes stay as they were. No terminator is added after the
// text.
Bytes withBody(Bytes head, std::string_view json) {
  head.insert(head.end(), json.begin(), json.end());
  return head;
}

const Bytes mac = {1, 2, 3, 4, 5, 6, 7, 8};

// The token is fixed at 0x1234, stored low byte first. Version and type are free, so a test can
// make either of them wrong on its own.
Bytes hdr(uint8_t v, uint8_t t, bool withMAC) {
  // The bytes start at zero, and the size is the complete datagram for types without a body.
  Bytes b(withMAC ? 12 : 4);
  b[0] = v;
  b[1] = 0x34;
  b[2] = 0x12;
  b[3] = t;
  if (withMAC) std::copy(mac.begin(), mac.end(), b.begin() + 4);
  return b;
}

TEST(PacketType, String) {
  EXPECT_EQ(String(PacketType::PushData), "PushData");
  EXPECT_EQ(String(PacketType::PushACK), "PushACK");
  EXPECT_EQ(String(PacketType::PullData), "PullData");
  EXPECT_EQ(String(PacketType::PullResp), "PullResp");
  EXPECT_EQ(String(PacketType::PullACK), "PullACK");
  EXPECT_EQ(String(PacketType::TXACK), "TXACK");
  // The named types use 0 to 5, so 6 is the first value that falls back to its number, and 255 is
  // the last a byte can hold.
  EXPECT_EQ(String(PacketType(6)), "PacketType(6)");
  EXPECT_EQ(String(PacketType(255)), "PacketType(255)");
}

// Every reader, with the first failing check deciding the error.
TEST(Datagram, ReaderCheckOrder) {
  struct Case {
    const char* name;
    // Hides the record type, so that all six readers fit in one table.
    std::function<Error(const Bytes&)> read;
    Bytes data;
    std::string want;  // empty: success; "VERSION": ErrInvalidProtocolVersion
  };
  // Each call reads into a fresh record, so no row can see what an earlier one stored.
  auto push = [](const Bytes& b) { PushDataPacket p; return p.UnmarshalBinary(b); };
  auto pushAck = [](const Bytes& b) { PushACKPacket p; return p.UnmarshalBinary(b); };
  auto pull = [](const Bytes& b) { PullDataPacket p; return p.UnmarshalBinary(b); };
  auto resp = [](const Bytes& b) { PullRespPacket p; return p.UnmarshalBinary(b); };
  auto pullAck = [](const Bytes& b) { PullACKPacket p; return p.UnmarshalBinary(b); };
  auto txack = [](const Bytes& b) { TXACKPacket p; return p.UnmarshalBinary(b); };
  // Several rows break more than one rule to show which check wins. In "txack 11 bytes" every byte
  // is 5, so the type is right while length and version are both wrong, and the length error must
  // come out.
  const Case cases[] = {
      {"push 12 bytes", push, hdr(2, 0, true), "gateway: at least 13 bytes are expected"},
      // identifier is tested before the version
      {"push wrong id bad version", push, withBody(hdr(9, 2, true), "{}"),
       "gateway: identifier mismatch (PUSH_DATA expected)"},
      {"push version 0", push, withBody(hdr(0, 0, true), "{}"), "VERSION"},
      {"push version 3", push, withBody(hdr(3, 0, true), "{}"), "VERSION"},
      {"push version 1", push, withBody(hdr(1, 0, true), "{}"), ""},
      {"push bad json", push, withBody(hdr(2, 0, true), "{"), "json:"},
      {"pushack 3 bytes", pushAck, {2, 0, 0}, "gateway: 4 bytes of data are expected"},
      {"pushack 5 bytes", pushAck, {2, 0, 0, 1, 0}, "gateway: 4 bytes of data are expected"},
      {"pushack wrong id", pushAck, {2, 0, 0, 4}, "gateway: identifier mismatch (PUSH_ACK expected)"},
      {"pushack version", pushAck, {3, 0, 0, 1}, "VERSION"},
      {"pushack ok", pushAck, {1, 0, 0, 1}, ""},
      {"pull 13 bytes", pull, withBody(hdr(2, 2, true), "x"), "gateway: 12 bytes of data are expected"},
      {"pull wrong id", pull, hdr(2, 0, true), "gateway: identifier mismatch (PULL_DATA expected)"},
      {"pull version", pull, hdr(0, 2, true), "VERSION"},
      {"pull ok", pull, hdr(2, 2, true), ""},
      {"resp 4 bytes", resp, hdr(2, 3, false), "gateway: at least 5 bytes of data are expected"},
      {"resp wrong id", resp, withBody(hdr(2, 0, false), "{}"),
       "gateway: identifier mismatch (PULL_RESP expected)"},
      {"resp version", resp, withBody(hdr(7, 3, false), "{}"), "VERSION"},
      {"resp ok", resp, withBody(hdr(1, 3, false), "{\"txpk\":{}}"), ""},
      {"pullack wrong id", pullAck, {2, 0, 0, 1}, "gateway: identifier mismatch (PULL_ACK expected)"},
      {"pullack ok", pullAck, {2, 0, 0, 4}, ""},
      {"txack 11 bytes", txack, Bytes(11, 5), "gateway: at least 12 bytes of data are expected"},
      {"txack wrong id", txack, hdr(2, 0, true), "gateway: identifier mismatch (TXACK expected)"},
      {"txack version", txack, hdr(255, 5, true), "VERSION"},
      {"txack bad json", txack, withBody(hdr(2, 5, true), "[1]"), "json:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = c.read(c.data);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else if (c.want == "VERSION") {
      // Compares the error itself rather than its text, the way callers are meant to recognise it.
      EXPECT_EQ(err, ErrInvalidProtocolVersion);
    } else {
      ASSERT_TRUE(err);
      // Only the start is compared, so the "json:" rows do not depend on the details the JSON
      // reader adds.
      EXPECT_EQ(std::string(err.Text()).substr(0, c.want.size()), c.want);
    }
  }
}

TEST(Datagram, FailedChecksLeaveRecordUntouched) {
  // Each value differs from what the datagram below carries, so a field stored too early would
  // show.
  PullDataPacket p{.ProtocolVersion = 9, .RandomToken = 7, .GatewayMAC = {9, 9, 9, 9, 9, 9, 9, 9}};
  // Length and type are right and only the version is wrong. The failure therefore comes from the
  // last check, after which even a nearly valid datagram must have stored nothing.
  EXPECT_EQ(p.UnmarshalBinary(hdr(3, 2, true)), ErrInvalidProtocolVersion);
  EXPECT_EQ(p.ProtocolVersion, 9);
  EXPECT_EQ(p.RandomToken, 7);
  EXPECT_EQ(p.GatewayMAC[0], 9);
}

TEST(Datagram, PushDataReadsHeaderAndBody) {
  PushDataPacket p;
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that reading succeeded.
  ASSERT_FALSE(p.UnmarshalBinary(withBody(hdr(2, 0, true), R"({"rxpk":[{"tmst":5,"data":"AQ=="}]})")));
  EXPECT_EQ(p.ProtocolVersion, 2);
  EXPECT_EQ(p.RandomToken, 0x1234);
  EXPECT_EQ(p.GatewayMAC.String(), "0102030405060708");
  ASSERT_EQ(p.Payload.RXPK.size(), 1u);
  EXPECT_EQ(p.Payload.RXPK[0].Tmst, 5u);
  // The body has no stat key, which must leave the optional empty rather than filled with
  // defaults.
  EXPECT_FALSE(p.Payload.Stat.has_value());
}

TEST(Datagram, WritersAreByteExact) {
  lorawan::EUI64 eui{{1, 2, 3, 4, 5, 6, 7, 8}};
  // The two bytes of 0xBEEF differ, so a swapped token order would fail here.
  EXPECT_EQ((PushACKPacket{2, 0xBEEF}.MarshalBinary()), (Bytes{2, 0xEF, 0xBE, 1}));
  EXPECT_EQ((PullACKPacket{1, 0x1234}.MarshalBinary()), (Bytes{1, 0x34, 0x12, 4}));
  EXPECT_EQ((PullDataPacket{2, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}}.MarshalBinary()), hdr(2, 2, true));

  PushDataPacket push{2, 0x1234, eui, {}};
  // With neither frames nor statistics the body is still "{}", which makes 14 bytes and meets the
  // reader's minimum of 13.
  EXPECT_EQ(*push.MarshalBinary(), withBody(hdr(2, 0, true), "{}"));

  TXACKPacket bare{2, 0x1234, eui, std::nullopt};
  // No payload means no body at all, not "{}": the result is the bare 12 bytes.
  EXPECT_EQ(*bare.MarshalBinary(), hdr(2, 5, true));
  TXACKPacket withErr{2, 0x1234, eui, TXACKPayload{{"TOO_LATE"}}};
  EXPECT_EQ(*withErr.MarshalBinary(), withBody(hdr(2, 5, true), R"({"txpk_ack":{"error":"TOO_LATE"}})"));
}

// Version 1 forwarders expect a zero token in PULL_RESP; version 2 gets it.
TEST(Datagram, PullRespTokenRule) {
  for (uint8_t v : {1, 2}) {
    SCOPED_TRACE(int(v));
    PullRespPacket p{v, 0xBEEF, {}};
    p.Payload.TXPK.DatR.LoRa = "SF7BW125";
    auto b = p.MarshalBinary();
    ASSERT_TRUE(b);
    // Fatal, so the indexing below stays within the buffer.
    ASSERT_GE(b->size(), 5u);
    EXPECT_EQ((*b)[0], v);
    EXPECT_EQ((*b)[1], v == 1 ? 0x00 : 0xEF);
    EXPECT_EQ((*b)[2], v == 1 ? 0x00 : 0xBE);
    EXPECT_EQ((*b)[3], 3);
    // The reader takes the token from the wire for both versions.
    PullRespPacket back;
    ASSERT_FALSE(back.UnmarshalBinary(*b));
    // Version 1 loses the token on the wire, so the reader can only return zero.
    EXPECT_EQ(back.RandomToken, v == 1 ? 0 : 0xBEEF);
    EXPECT_EQ(back.Payload.TXPK.DatR.LoRa, "SF7BW125");
  }
}

TEST(Datagram, WriterJSONFailurePassesUp) {
  PullRespPacket p{2, 1, {}};
  // The quote inside the data rate makes the JSON writer fail, and the datagram writer must return
  // that error instead of a header without a body.
  p.Payload.TXPK.DatR.LoRa = "SF7\"BW125";
  EXPECT_FALSE(p.MarshalBinary());
  PushDataPacket push{2, 1, {}, {}};
  // JSON has no form for infinity.
  push.Payload.RXPK.emplace_back().LSNR = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(push.MarshalBinary());
}

TEST(Datagram, TXACKPayloadPresence) {
  TXACKPacket bare;
  ASSERT_FALSE(bare.UnmarshalBinary(hdr(2, 5, true)));
  EXPECT_FALSE(bare.Payload.has_value());
  EXPECT_EQ(bare.GatewayMAC.String(), "0102030405060708");

  TXACKPacket empty;
  // A body without txpk_ack still counts as a payload; only its error text is empty.
  ASSERT_FALSE(empty.UnmarshalBinary(withBody(hdr(2, 5, true), "{}")));
  ASSERT_TRUE(empty.Payload.has_value());
  EXPECT_EQ(empty.Payload->TXPKACK.Error, "");

  TXACKPacket err;
  ASSERT_FALSE(err.UnmarshalBinary(withBody(hdr(1, 5, true), R"({"txpk_ack":{"error":"COLLISION_PACKET"}})")));
  EXPECT_EQ(err.Payload->TXPKACK.Error, "COLLISION_PACKET");
}

TEST(Datagram, RoundTrips) {
  PullDataPacket pull{1, 0xABCD, {8, 7, 6, 5, 4, 3, 2, 1}};
  PullDataPacket pullBack;
  // The temporary vector lives until the end of the full expression, so the span into it stays
  // valid for the whole read.
  ASSERT_FALSE(pullBack.UnmarshalBinary(pull.MarshalBinary()));
  EXPECT_EQ(pullBack.ProtocolVersion, 1);
  EXPECT_EQ(pullBack.RandomToken, 0xABCD);
  EXPECT_EQ(pullBack.GatewayMAC, pull.GatewayMAC);

  // A byte order mistake made alike in writer and reader would cancel out in a round trip;
  // WritersAreByteExact covers that.
  PushDataPacket push{2, 0x0102, lorawan::EUI64{{1, 2, 3, 4, 5, 6, 7, 8}}, {}};
  // The reference stays valid because nothing more is added to the vector, and the comparisons
  // below read through it.
  RXPK& r = push.Payload.RXPK.emplace_back();
  // The largest 32-bit value, which would not survive a signed 32-bit step on the way.
  r.Tmst = 4294967295u;
  r.Freq = 868.1;
  r.Stat = -1;
  r.DatR.LoRa = "SF12BW125";
  r.RSSI = -120;
  r.LSNR = -7.5;
  r.Data = "QAEBAQE=";
  push.Payload.Stat.emplace().Pfrm = "gw";
  auto bytes = push.MarshalBinary();
  ASSERT_TRUE(bytes);
  PushDataPacket back;
  ASSERT_FALSE(back.UnmarshalBinary(*bytes));
  ASSERT_EQ(back.Payload.RXPK.size(), 1u);
  EXPECT_EQ(back.Payload.RXPK[0].Tmst, r.Tmst);
  // Exact equality requires the JSON writer to print enough digits to restore the same double.
  EXPECT_EQ(back.Payload.RXPK[0].Freq, r.Freq);
  EXPECT_EQ(back.Payload.RXPK[0].Stat, -1);
  EXPECT_EQ(back.Payload.RXPK[0].DatR.LoRa, "SF12BW125");
  EXPECT_EQ(back.Payload.RXPK[0].LSNR, -7.5);
  EXPECT_EQ(back.Payload.Stat->Pfrm, "gw");
}

}  // namespace
}  // namespace ferrowick::gateway
