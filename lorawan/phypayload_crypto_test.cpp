// Message integrity codes and encryption of PHYPayload.
//
// The expected frames were computed outside this library with the openssl
// command-line tool (OpenSSL 3.0):
//   keystream: printf <A1||A2> | openssl enc -aes-128-ecb -nopad -K <key>
//   MIC:       printf <B0||msg> | openssl mac -cipher AES-128-CBC
//                -macopt hexkey:<key> CMAC        (first 4 bytes)
//   join accept: printf <plain||MIC> | openssl enc -d -aes-128-ecb -nopad -K <AppKey>
// with the blocks B0 and Ai written out by hand from the frame fields.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lorawan/aes.h"
#include "lorawan/phypayload.h"
#include "tests/support/lorawan_util.h"

namespace ferrowick::lorawan {
namespace {

using testing::Hex;
using testing::SampleAccept;
using testing::Key;

const AES128Key nwkSKey = Key("000102030405060708090a0b0c0d0e0f");
const AES128Key appSKey = Key("f0e0d0c0b0a090807060504030201000");
const AES128Key appKey = Key("2b7e151628aed2a6abf7158809cf4f3c");

// UnconfirmedDataUp, DevAddr 26011bc4, ADR, full FCnt 0x00010001, FPort 1,
// plaintext 10 11 ... 23 (20 bytes).
const char* const kUplink =
    "40 c41b0126 80 0100 01 5e932d0bb950cc890d3c54ebdef995ab2b83a7bb 685d42c0";
const char* const kUplinkPlain = "101112131415161718191a1b1c1d1e1f20212223";
// The same frame with FCnt 1 (upper bits 0): other ciphertext, other MIC.
const char* const kUplinkFCnt1Cipher = "06e465bb4d1321c73d0f7088090c607bd1b8e79e";
const char* const kUplinkFCnt1MIC = "0087f394";
// UnconfirmedDataDown, ACK, FCnt 5, FPort 0, LinkADRReq + DevStatusReq
// encrypted under the NwkSKey.
const char* const kDownlink = "60 c41b0126 20 0500 00 872b22007514 ba34af56";
// Join request of the join tests, MIC under the AppKey.
const char* const kJoinRequest = "00 0807060504030201 1817161514131211 cdab 758c4d8c";
// Join accept (AppNonce 010203, NetID 000013, DevAddr 26011bc4, RX1DROffset 1,
// RXDelay 1): plaintext MIC and the encrypted frame, without and with CFList.
const char* const kJoinAcceptMIC = "03064b03";
const char* const kJoinAccept = "20 d4fb63a6e39ae040bd88d81559c2db26";
const char* const kJoinAcceptCFListMIC = "2065f1b7";
const char* const kJoinAcceptCFList =
    "20 531c1205aad230ebbee598203f7bb16b0640e47a4c0026cd94d0e12e24085a22";

PHYPayload decode(std::string_view hex) {
  PHYPayload p;
  EXPECT_FALSE(p.UnmarshalBinary(Hex(hex)));
  return p;
}

MACPayload& macOf(PHYPayload& p) { return *dynamic_cast<MACPayload*>(p.MACPayload.get()); }

std::vector<uint8_t> dataOf(PHYPayload& p) {
  return dynamic_cast<DataPayload&>(*macOf(p).FRMPayload.at(0)).Bytes;
}

std::array<uint8_t, 4> mic(std::string_view hex) {
  auto b = Hex(hex);
  return {b[0], b[1], b[2], b[3]};
}

PHYPayload plainUplink(uint32_t fCnt) {
  PHYPayload p;
  p.MHDR.MType = MType::UnconfirmedDataUp;
  auto m = std::make_unique<MACPayload>();
  m->FHDR.DevAddr = DevAddr{{0x26, 0x01, 0x1b, 0xc4}};
  m->FHDR.FCtrl.ADR = true;
  m->FHDR.FCnt = fCnt;
  m->FPort = 1;
  m->FRMPayload.push_back(std::make_unique<DataPayload>(Hex(kUplinkPlain)));
  p.MACPayload = std::move(m);
  return p;
}

TEST(DataFrame, ReceiveWithFullCounter) {
  PHYPayload p = decode(kUplink);
  EXPECT_EQ(macOf(p).FHDR.FCnt, 1u);  // only the low 16 bits travel
  EXPECT_EQ(*p.ValidateMIC(nwkSKey), false);
  macOf(p).FHDR.FCnt = 0x00010001;
  EXPECT_EQ(*p.ValidateMIC(nwkSKey), true);
  EXPECT_EQ(*p.ValidateMIC(appSKey), false);
  ASSERT_FALSE(p.DecryptFRMPayload(appSKey));
  EXPECT_EQ(dataOf(p), Hex(kUplinkPlain));
}

TEST(DataFrame, SendWithFullCounter) {
  PHYPayload p = plainUplink(0x00010001);
  ASSERT_FALSE(p.EncryptFRMPayload(appSKey));
  ASSERT_FALSE(p.SetMIC(nwkSKey));
  EXPECT_EQ(*p.MarshalBinary(), Hex(kUplink));

  PHYPayload low = plainUplink(1);
  ASSERT_FALSE(low.EncryptFRMPayload(appSKey));
  ASSERT_FALSE(low.SetMIC(nwkSKey));
  EXPECT_EQ(dataOf(low), Hex(kUplinkFCnt1Cipher));
  EXPECT_EQ(low.MIC, mic(kUplinkFCnt1MIC));
}

TEST(DataFrame, DirectionEntersTheMIC) {
  // The uplink's MAC payload sent as UnconfirmedDataDown: the openssl value
  // was computed with direction byte 1 in B0 (with 0 it would be 3e2537df).
  PHYPayload p = decode(kUplink);
  macOf(p).FHDR.FCnt = 0x00010001;
  p.MHDR.MType = MType::UnconfirmedDataDown;
  ASSERT_FALSE(p.SetMIC(nwkSKey));
  EXPECT_EQ(p.MIC, mic("c308e309"));
}

TEST(DataFrame, MICCoversFOpts) {
  // ACK, no port, LinkCheckAns (margin 10, 2 gateways) in FOpts: the commands
  // are encoded again for the MIC.
  PHYPayload p = decode("60 c41b0126 23 0500 020a02 00000000");
  ASSERT_EQ(macOf(p).FHDR.FOpts.size(), 1u);
  ASSERT_FALSE(p.SetMIC(nwkSKey));
  EXPECT_EQ(p.MIC, mic("99740bd2"));
}

TEST(DataFrame, ValidateMICRejectsOneFlippedBit) {
  PHYPayload p = decode(kDownlink);
  ASSERT_TRUE(*p.ValidateMIC(nwkSKey));
  for (int bit = 0; bit < 32; bit++) {
    SCOPED_TRACE(bit);
    PHYPayload q = decode(kDownlink);
    q.MIC[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto valid = q.ValidateMIC(nwkSKey);
    ASSERT_TRUE(valid.has_value());
    EXPECT_FALSE(*valid);
  }
}

TEST(DataFrame, PortZeroIsDecryptedIntoMACCommands) {
  PHYPayload p = decode(kDownlink);
  ASSERT_FALSE(p.DecryptFRMPayload(nwkSKey));
  MACPayload& m = macOf(p);
  ASSERT_EQ(m.FRMPayload.size(), 2u);
  auto* adr = dynamic_cast<MACCommand*>(m.FRMPayload[0].get());
  ASSERT_NE(adr, nullptr);
  auto* req = dynamic_cast<LinkADRReqPayload*>(adr->Payload.get());
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->DataRate, 5);
  EXPECT_EQ(req->TXPower, 2);
  EXPECT_EQ(dynamic_cast<MACCommand*>(m.FRMPayload[1].get())->CID, DevStatusReq);

  // And back: commands encrypted on port 0, MIC over the ciphertext.
  ASSERT_FALSE(p.EncryptFRMPayload(nwkSKey));
  ASSERT_FALSE(p.SetMIC(nwkSKey));
  EXPECT_EQ(*p.MarshalBinary(), Hex(kDownlink));
}

TEST(DataFrame, MICErrorsChangeNothing) {
  struct Case {
    const char* name;
    std::unique_ptr<Payload> payload;
    const char* err;
  };
  auto badMAC = std::make_unique<MACPayload>();
  badMAC->FRMPayload.push_back(std::make_unique<DataPayload>(Hex("01")));  // no FPort
  Case cases[3] = {
      {"no payload", nullptr, "lorawan: MACPayload should not be empty"},
      {"data payload", std::make_unique<DataPayload>(Hex("0102")),
       "lorawan: MACPayload should be of type *MACPayload"},
      {"encoder failure", std::move(badMAC),
       "lorawan: FPort must be set when FRMPayload is not empty"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PHYPayload p;
    p.MHDR.MType = MType::UnconfirmedDataUp;
    p.MACPayload = std::move(c.payload);
    p.MIC = {1, 2, 3, 4};
    EXPECT_EQ(p.SetMIC(nwkSKey).Text(), c.err);
    EXPECT_EQ(p.MIC, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    auto valid = p.ValidateMIC(nwkSKey);
    ASSERT_FALSE(valid.has_value());
    EXPECT_EQ(valid.error().Text(), c.err);
  }
}

TEST(FRMPayloadEncryption, FreeFunction) {
  const DevAddr addr{{0x26, 0x01, 0x1b, 0xc4}};
  // The key stream for the uplink above: A1 and A2 under the AppSKey.
  const auto stream = Hex("4e823f18ad45da9e15254ef0c2e48bb4 0ba28598a578324802bb91117023fab1");
  std::vector<uint8_t> zeros(32);
  for (size_t n : {0u, 1u, 16u, 17u, 32u}) {
    SCOPED_TRACE(n);
    auto out = EncryptFRMPayload(appSKey, true, addr, 0x00010001, std::span(zeros).first(n));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<long>(n)));
    auto back = EncryptFRMPayload(appSKey, true, addr, 0x00010001, *out);
    EXPECT_EQ(*back, std::vector<uint8_t>(n));
  }
  // Direction and the counter's upper bits change the stream.
  auto down = EncryptFRMPayload(appSKey, false, addr, 0x00010001, std::span(zeros).first(16));
  auto low = EncryptFRMPayload(appSKey, true, addr, 1, std::span(zeros).first(16));
  EXPECT_NE(*down, std::vector<uint8_t>(stream.begin(), stream.begin() + 16));
  EXPECT_NE(*low, std::vector<uint8_t>(stream.begin(), stream.begin() + 16));

  // Long data: the counter keeps counting across the cipher calls. Every
  // block i of the stream is AES(Ai), Ai built here by hand.
  std::vector<uint8_t> longest(255 * 16), tooLong(255 * 16 + 1);
  auto full = EncryptFRMPayload(appSKey, false, addr, 0x01020304, longest);
  ASSERT_TRUE(full);
  for (size_t i = 1; i <= 255; i++) {
    auto a = Hex("01 00000000 01 c41b0126 04030201 00 00");
    a[15] = static_cast<uint8_t>(i);
    ASSERT_FALSE(internal::AESEncryptBlocks(appSKey, a, a));
    ASSERT_EQ(std::vector<uint8_t>(full->begin() + static_cast<long>(16 * (i - 1)),
                                   full->begin() + static_cast<long>(16 * i)),
              a)
        << "block " << i;
  }
  EXPECT_TRUE(EncryptFRMPayload(appSKey, true, addr, 0, longest));
  EXPECT_EQ(EncryptFRMPayload(appSKey, true, addr, 0, tooLong).error().Text(),
            "lorawan: at most 4080 bytes of frame payload can be encrypted");
}

TEST(FRMPayloadEncryption, RecordRules) {
  PHYPayload empty = plainUplink(1);
  macOf(empty).FRMPayload.clear();
  ASSERT_FALSE(empty.EncryptFRMPayload(appSKey));
  EXPECT_TRUE(macOf(empty).FRMPayload.empty());
  macOf(empty).FPort = 0;
  EXPECT_EQ(empty.DecryptFRMPayload(nwkSKey).Text(),
            "lorawan: exactly 1 Payload was expected in FRMPayload");

  // Two items are joined, encrypted, and become one DataPayload.
  PHYPayload two = plainUplink(0x00010001);
  auto plain = Hex(kUplinkPlain);
  macOf(two).FRMPayload.clear();
  macOf(two).FRMPayload.push_back(
      std::make_unique<DataPayload>(std::vector<uint8_t>(plain.begin(), plain.begin() + 7)));
  macOf(two).FRMPayload.push_back(
      std::make_unique<DataPayload>(std::vector<uint8_t>(plain.begin() + 7, plain.end())));
  ASSERT_FALSE(two.EncryptFRMPayload(appSKey));
  ASSERT_EQ(macOf(two).FRMPayload.size(), 1u);
  ASSERT_FALSE(two.SetMIC(nwkSKey));
  EXPECT_EQ(*two.MarshalBinary(), Hex(kUplink));

  PHYPayload notMAC;
  notMAC.MACPayload = std::make_unique<DataPayload>(Hex("01"));
  EXPECT_EQ(notMAC.EncryptFRMPayload(appSKey).Text(),
            "lorawan: MACPayload must be of type *MACPayload");
  EXPECT_EQ(notMAC.DecryptFRMPayload(appSKey).Text(),
            "lorawan: MACPayload must be of type *MACPayload");

  PHYPayload commandOnPort1 = plainUplink(1);
  macOf(commandOnPort1).FRMPayload.push_back(std::make_unique<MACCommand>(LinkCheckReq));
  EXPECT_EQ(commandOnPort1.EncryptFRMPayload(appSKey).Text(),
            "lorawan: a MAC command is only allowed when FPort=0");
  EXPECT_EQ(macOf(commandOnPort1).FRMPayload.size(), 2u);  // unchanged
}

TEST(FRMPayloadEncryption, PortZeroDecodeFailureKeepsPlaintextState) {
  // Port 0 payload that decrypts to 06 03 52: DevStatusReq, then a
  // LinkADRReq cut short.
  const DevAddr addr{{0x26, 0x01, 0x1b, 0xc4}};
  auto cipher = *EncryptFRMPayload(nwkSKey, false, addr, 5, Hex("06 0352"));
  PHYPayload p;
  p.MHDR.MType = MType::UnconfirmedDataDown;
  auto m = std::make_unique<MACPayload>();
  m->FHDR.DevAddr = addr;
  m->FHDR.FCnt = 5;
  m->FPort = 0;
  m->FRMPayload.push_back(std::make_unique<DataPayload>(cipher));
  p.MACPayload = std::move(m);
  EXPECT_EQ(p.DecryptFRMPayload(nwkSKey).Text(), "lorawan: not enough remaining bytes");
  ASSERT_EQ(macOf(p).FRMPayload.size(), 1u);
  EXPECT_EQ(dynamic_cast<MACCommand&>(*macOf(p).FRMPayload[0]).CID, DevStatusReq);
}

TEST(JoinRequest, MIC) {
  PHYPayload p = decode(kJoinRequest);
  EXPECT_TRUE(*p.ValidateMIC(appKey));
  EXPECT_FALSE(*p.ValidateMIC(nwkSKey));
  auto stored = p.MIC;
  p.MIC = {};
  ASSERT_FALSE(p.SetMIC(appKey));
  EXPECT_EQ(p.MIC, stored);
}

TEST(JoinAccept, SendAndReceive) {
  struct Case {
    const char* name;
    bool cfList;
    const char* plainMIC;
    const char* wire;
  } cases[] = {
      {"without CFList", false, kJoinAcceptMIC, kJoinAccept},
      {"with CFList", true, kJoinAcceptCFListMIC, kJoinAcceptCFList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PHYPayload send;
    send.MHDR.MType = MType::JoinAccept;
    auto ja = std::make_unique<JoinAcceptPayload>(SampleAccept());
    if (c.cfList) ja->CFList = CFList{{867100000, 867300000, 867500000, 867700000, 867900000}};
    send.MACPayload = std::move(ja);
    ASSERT_FALSE(send.SetMIC(appKey));
    EXPECT_EQ(send.MIC, mic(c.plainMIC));
    ASSERT_FALSE(send.EncryptJoinAcceptPayload(appKey));
    auto* enc = dynamic_cast<DataPayload*>(send.MACPayload.get());
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->Bytes.size(), c.cfList ? 28u : 12u);
    EXPECT_EQ(*send.MarshalBinary(), Hex(c.wire));

    PHYPayload recv = decode(c.wire);
    auto early = recv.ValidateMIC(appKey);  // still a DataPayload
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().Text(), "lorawan: MACPayload should be of type *MACPayload");
    ASSERT_FALSE(recv.DecryptJoinAcceptPayload(appKey));
    EXPECT_EQ(recv.MIC, mic(c.plainMIC));
    auto* got = dynamic_cast<JoinAcceptPayload*>(recv.MACPayload.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->DevAddr, SampleAccept().DevAddr);
    EXPECT_EQ(got->AppNonce, SampleAccept().AppNonce);
    EXPECT_EQ(got->NetID, SampleAccept().NetID);
    EXPECT_EQ(got->DLSettings.RX1DROffset, 1);
    EXPECT_EQ(got->RXDelay, 1);
    EXPECT_EQ(got->CFList.has_value(), c.cfList);
    EXPECT_TRUE(*recv.ValidateMIC(appKey));
    EXPECT_FALSE(*recv.ValidateMIC(nwkSKey));
  }
}

TEST(JoinAccept, Errors) {
  PHYPayload bad;
  bad.MHDR.MType = MType::JoinAccept;
  auto ja = std::make_unique<JoinAcceptPayload>(SampleAccept());
  ja->RXDelay = 16;
  bad.MACPayload = std::move(ja);
  bad.MIC = {1, 2, 3, 4};
  EXPECT_EQ(bad.SetMIC(appKey).Text(), "lorawan: the max value of RXDelay is 15");
  EXPECT_EQ(bad.EncryptJoinAcceptPayload(appKey).Text(), "lorawan: the max value of RXDelay is 15");
  EXPECT_EQ(bad.MIC, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_NE(dynamic_cast<JoinAcceptPayload*>(bad.MACPayload.get()), nullptr);
  EXPECT_EQ(bad.DecryptJoinAcceptPayload(appKey).Text(),
            "lorawan: MACPayload must be of type *DataPayload");

  PHYPayload data;
  data.MACPayload = std::make_unique<DataPayload>(std::vector<uint8_t>(13));
  EXPECT_EQ(data.EncryptJoinAcceptPayload(appKey).Text(),
            "lorawan: MACPayload value must be of type *JoinAcceptPayload");
  EXPECT_EQ(data.DecryptJoinAcceptPayload(appKey).Text(),
            "lorawan: plaintext must be a multiple of 16 bytes");
  EXPECT_EQ(dynamic_cast<DataPayload&>(*data.MACPayload).Bytes.size(), 13u);  // unchanged

  // 44 + 4 bytes pass the block test and fail in the join accept decoder,
  // leaving the new payload and the decrypted MIC.
  PHYPayload long48;
  long48.MHDR.MType = MType::JoinAccept;
  long48.MACPayload = std::make_unique<DataPayload>(std::vector<uint8_t>(44));
  long48.MIC = {0, 0, 0, 0};
  EXPECT_EQ(long48.DecryptJoinAcceptPayload(appKey).Text(),
            "lorawan: 12 or 28 bytes of data are expected (28 bytes if CFList is present)");
  EXPECT_NE(dynamic_cast<JoinAcceptPayload*>(long48.MACPayload.get()), nullptr);
  EXPECT_NE(long48.MIC, (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace ferrowick::lorawan
