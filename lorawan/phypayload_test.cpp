// The frame codec: MHDR, FCtrl, FHDR, MACPayload and PHYPayload.

#include "lorawan/phypayload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/lorawan_util.h"

namespace ferrowick::lorawan {
namespace {

using ::testing::HasSubstr;
using testing::Hex;

// Prefix the tests expect in front of the decode error's text. A logged line starts with a date
// and time, so the tests look for this prefix as a substring and not as the whole line.
const char* const kWarning =
    "warning: unmarshal mac-command error (skipping remaining mac-command bytes): ";

// The reference points into the object that p owns, so it goes stale as soon as p is decoded into
// again, moved from or destroyed. A null or differently typed payload throws, which fails the test
// at once instead of going on with a null pointer.
MACPayload& macOf(PHYPayload& p) {
  auto* m = dynamic_cast<MACPayload*>(p.MACPayload.get());
  if (m == nullptr) throw std::runtime_error("not a MACPayload");
  return *m;
}

// Returns a copy, so the result outlives the payload. An index past the end throws from at(), and
// an item that is a MAC command throws here.
std::vector<uint8_t> dataOf(const MACPayload& m, size_t i = 0) {
  auto* d = dynamic_cast<DataPayload*>(m.FRMPayload.at(i).get());
  if (d == nullptr) throw std::runtime_error("not a DataPayload");
  return d->Bytes;
}

// Traces a minimal frame of 12 bytes. 0x40 is 010 000 00 in bits: type 2, major 0. The address
// travels low byte first, so 04030201 becomes {1, 2, 3, 4}; 0x80 sets ADR with an FOpts length of
// 0; 0100 is counter 1. The last four bytes are the MIC, and as nothing lies between counter and
// MIC there is no port.
TEST(PHYPayload, DecodesAndReencodesADataFrame) {
  const auto wire = Hex("40 04030201 80 0100 a1b2c3d4");
  PHYPayload p;
  ASSERT_FALSE(p.UnmarshalBinary(wire));
  EXPECT_EQ(p.MHDR.MType, MType::UnconfirmedDataUp);
  EXPECT_EQ(p.MHDR.Major, Major::LoRaWANR1);
  EXPECT_TRUE(p.isUplink());
  MACPayload& m = macOf(p);
  EXPECT_EQ(m.FHDR.DevAddr, (DevAddr{{1, 2, 3, 4}}));
  EXPECT_TRUE(m.FHDR.FCtrl.ADR);
  EXPECT_FALSE(m.FHDR.FCtrl.ADRACKReq || m.FHDR.FCtrl.ACK || m.FHDR.FCtrl.FPending);
  EXPECT_EQ(m.FHDR.FCtrl.FOptsLen(), 0);
  EXPECT_EQ(m.FHDR.FCnt, 1u);
  EXPECT_FALSE(m.FPort.has_value());
  EXPECT_TRUE(m.FRMPayload.empty());
  EXPECT_EQ(p.MIC, (std::array<uint8_t, 4>{0xa1, 0xb2, 0xc3, 0xd4}));
  EXPECT_EQ(*p.MarshalBinary(), wire);

  // The text form is base64 of the binary form: 12 bytes give 16 characters without padding. The
  // last check puts a character from outside the alphabet into the same text, which has to be
  // refused.
  auto text = p.MarshalText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "QAQDAgGAAQChssPU");
  PHYPayload back;
  ASSERT_FALSE(back.UnmarshalText(*text));
  EXPECT_EQ(*back.MarshalBinary(), wire);
  EXPECT_TRUE(back.UnmarshalText("QAQDAgGAAQCh*sPU"));
}

// A port byte may stand without payload bytes behind it, and the list of payload items is then
// empty instead of holding an empty item. The third frame has port 0 together with FOpts and is
// accepted because no payload bytes follow; DecodeErrors has a like frame with one payload byte,
// which fails.
TEST(PHYPayload, PortAndFramePayload) {
  struct Case {
    const char* wire;
    std::optional<uint8_t> port;
    const char* data;  // nullptr: no frame payload
  } cases[] = {
      {"40 04030201 80 0100 05 a1b2c3d4", 5, nullptr},
      {"40 04030201 80 0100 05 aabb a1b2c3d4", 5, "aabb"},
      {"40 04030201 82 0100 0202 00 a1b2c3d4", 0, nullptr},   // FOpts, port 0, no payload bytes
      {"80 04030201 01 0100 02 ff a1b2c3d4", 0xff, nullptr},  // FOpts: LinkCheckReq
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    PHYPayload p;
    ASSERT_FALSE(p.UnmarshalBinary(Hex(c.wire)));
    const MACPayload& m = macOf(p);
    // Both sides are optionals, so a missing port and port 0 compare as different.
    EXPECT_EQ(m.FPort, c.port);
    if (c.data == nullptr) {
      EXPECT_TRUE(m.FRMPayload.empty());
    } else {
      // Decoding leaves the whole frame payload as one raw item whatever the port; splitting it
      // into commands is a separate call.
      ASSERT_EQ(m.FRMPayload.size(), 1u);
      EXPECT_EQ(dataOf(m), Hex(c.data));
    }
  }
}

// 0x20 is a join accept. Its body is encrypted on the wire, so decoding keeps it as raw bytes;
// five bytes are just the header and the MIC, which leaves the body empty.
TEST(PHYPayload, PayloadKindFollowsMType) {
  PHYPayload accept;
  ASSERT_FALSE(accept.UnmarshalBinary(Hex("20 01020304")));
  auto* d = dynamic_cast<DataPayload*>(accept.MACPayload.get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->Bytes.empty());
  EXPECT_FALSE(accept.isUplink());

  PHYPayload request;
  // A join request body has 8 + 8 + 2 = 18 bytes, so the frame has 23 with header and MIC.
  ASSERT_FALSE(request.UnmarshalBinary(Hex("00 0807060504030201 1817161514131211 cdab 01020304")));
  EXPECT_NE(dynamic_cast<JoinRequestPayload*>(request.MACPayload.get()), nullptr);

  // Types 3 to 7 sit in the top three bits. They all get a MACPayload, the proprietary type 0xe0
  // included, and among these five just 0x80, confirmed data up, counts as an uplink.
  for (uint8_t mhdr : {0x60, 0x80, 0xa0, 0xc0, 0xe0}) {
    SCOPED_TRACE(int{mhdr});
    PHYPayload p;
    std::vector<uint8_t> wire = Hex("04030201 00 0000 01020304");
    wire.insert(wire.begin(), mhdr);
    ASSERT_FALSE(p.UnmarshalBinary(wire));
    EXPECT_NE(dynamic_cast<MACPayload*>(p.MACPayload.get()), nullptr);
    EXPECT_EQ(p.isUplink(), mhdr == 0x80);
  }
}

// Each frame gets past the checks of the ones before it where it can. Five bytes satisfy the frame
// minimum but leave nothing for the FHDR. FCtrl 03 announces three FOpts bytes where two follow.
// In the fifth frame the three bytes are there, but the downlink command 03 needs four payload
// bytes and finds two. The last body is 17 bytes long, one short of a join request.
TEST(PHYPayload, DecodeErrors) {
  struct Case {
    const char* wire;
    const char* err;
  } cases[] = {
      {"40 010203", "lorawan: at least 5 bytes needed to decode PHYPayload"},
      {"40 01020304", "lorawan: at least 7 bytes needed to decode FHDR"},
      {"40 04030201 03 0100 0000 01020304", "lorawan: not enough bytes to decode FHDR"},
      {"40 04030201 81 0100 02 00 aa 01020304", "lorawan: FPort must not be 0 when FOpts are set"},
      {"60 04030201 03 0100 03 0102 01020304", "lorawan: not enough remaining bytes"},
      {"00 0807060504030201 1817161514131211 cd 01020304",
       "lorawan: 18 bytes of data are expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    PHYPayload p;
    EXPECT_EQ(p.UnmarshalBinary(Hex(c.wire)).Text(), c.err);
  }
}

// Pins the order of a decode: the header is stored first, then the old payload object is replaced
// and filled, and the MIC comes last. A caller that reuses a PHYPayload after an error therefore
// holds a mix of new and old fields.
TEST(PHYPayload, FailedDecodeKeepsNewHeaderAndOldMIC) {
  PHYPayload p;
  p.MIC = {9, 9, 9, 9};
  p.MACPayload = std::make_unique<DataPayload>();
  ASSERT_TRUE(p.UnmarshalBinary(Hex("80 04030201 81 0100 02 00 aa 01020304")));
  EXPECT_EQ(p.MHDR.MType, MType::ConfirmedDataUp);
  EXPECT_EQ(p.MIC, (std::array<uint8_t, 4>{9, 9, 9, 9}));
  const MACPayload& m = macOf(p);  // the new payload, partly filled
  // FCtrl 81 gives one FOpts byte, 02, and the port after it is 0. Both are stored before the byte
  // aa breaks the rule on port 0, so the payload list is still empty.
  EXPECT_EQ(m.FHDR.FOpts.size(), 1u);
  EXPECT_EQ(m.FPort, uint8_t{0});
  EXPECT_TRUE(m.FRMPayload.empty());

  // Three bytes fail the length check, which runs before the payload object is replaced.
  PHYPayload tooShort;
  tooShort.MACPayload = std::make_unique<DataPayload>();
  ASSERT_TRUE(tooShort.UnmarshalBinary(Hex("40 0102")));
  EXPECT_NE(dynamic_cast<DataPayload*>(tooShort.MACPayload.get()), nullptr);  // untouched
}

// A default PHYPayload owns no payload, and encoding reports that instead of dereferencing null.
// MarshalText hands on the error of the binary encoding unchanged.
TEST(PHYPayload, EncodeErrors) {
  PHYPayload none;
  EXPECT_EQ(none.MarshalBinary().error().Text(), "lorawan: MACPayload should not be nil");
  EXPECT_EQ(none.MarshalText().error().Text(), "lorawan: MACPayload should not be nil");

  PHYPayload bad;
  auto m = std::make_unique<MACPayload>();
  m->FRMPayload.push_back(std::make_unique<DataPayload>(Hex("01")));
  bad.MACPayload = std::move(m);
  EXPECT_EQ(bad.MarshalBinary().error().Text(),
            "lorawan: FPort must be set when FRMPayload is not empty");
}

// The type is in the top three bits and the major version in the low two. 0xff gives type 7 and
// major 3: a major without a named meaning is kept as a number and is no decode error. 0x5c is 010
// 111 00 in bits, so it gives type 2 and major 0.
TEST(MHDR, Bits) {
  MHDR h;
  h.MType = MType::Proprietary;
  EXPECT_EQ(*h.MarshalBinary(), Hex("e0"));
  ASSERT_FALSE(h.UnmarshalBinary(Hex("ff")));
  EXPECT_EQ(h.MType, MType::Proprietary);
  EXPECT_EQ(static_cast<int>(h.Major), 3);
  ASSERT_FALSE(h.UnmarshalBinary(Hex("5c")));  // reserved bits 4-2 ignored
  EXPECT_EQ(h.MType, MType::UnconfirmedDataUp);
  EXPECT_EQ(static_cast<int>(h.Major), 0);
  EXPECT_EQ(h.UnmarshalBinary(Hex("0000")).Text(), "lorawan: 1 byte of data is expected");
}

TEST(MType, String) {
  EXPECT_EQ(String(MType::JoinRequest), "JoinRequest");
  EXPECT_EQ(String(MType::ConfirmedDataDown), "ConfirmedDataDown");
  EXPECT_EQ(String(MType::Proprietary), "Proprietary");
  // 9 does not fit in the three type bits, so no decoded header yields it; the number is printed
  // for a value without a name.
  EXPECT_EQ(String(static_cast<MType>(9)), "MType(9)");
}

// 0xf5 splits into four flags, 1111, and the FOpts length, 0101. The second decode goes into the
// same object, so it also shows that flags left from the first one are cleared.
TEST(FCtrl, Bits) {
  FCtrl c;
  ASSERT_FALSE(c.UnmarshalBinary(Hex("f5")));
  EXPECT_TRUE(c.ADR && c.ADRACKReq && c.ACK && c.FPending);
  EXPECT_EQ(c.FOptsLen(), 5);
  EXPECT_EQ(*c.MarshalBinary(), Hex("f5"));
  ASSERT_FALSE(c.UnmarshalBinary(Hex("20")));
  EXPECT_FALSE(c.ADR || c.ADRACKReq || c.FPending);
  EXPECT_TRUE(c.ACK);
  EXPECT_EQ(c.UnmarshalBinary({}).Text(), "lorawan: 1 byte of data is expected");
}

// The wire has room for 16 counter bits: 0x12345 is cut to 0x2345 and written low byte first as 45
// 23. The FOpts length is taken from the commands at encoding, not set by the caller: two one-byte
// commands and ACK give 0x20 + 2 = 0x22.
TEST(FHDR, EncodesCounterLowBitsAndFOptsLength) {
  FHDR h;
  h.DevAddr = DevAddr{{0x26, 0x01, 0x1b, 0xc4}};
  h.FCnt = 0x12345;
  h.FCtrl.ACK = true;
  h.FOpts.emplace_back(LinkCheckReq);
  h.FOpts.emplace_back(DutyCycleAns);
  EXPECT_EQ(*h.MarshalBinary(), Hex("c41b0126 22 4523 02 04"));

  // The upper counter bits do not come back; a receiver that needs 0x12345 has to fill them in
  // itself. The direction matters as well, since CID 02 has no payload as an uplink but two
  // payload bytes as a downlink.
  FHDR back;
  ASSERT_FALSE(back.UnmarshalBinary(true, Hex("c41b0126 22 4523 02 04")));
  EXPECT_EQ(back.FCnt, 0x2345u);
  EXPECT_EQ(back.FOpts.size(), 2u);
  // Six bytes, one short of address, FCtrl and counter.
  EXPECT_EQ(back.UnmarshalBinary(false, Hex("c41b0126 22 45")).Text(),
            "lorawan: at least 7 bytes are expected");
}

// The length field has four bits, so 15 is the largest value it can hold. Three LinkADRReq
// commands fill it exactly, and one more single-byte command makes 16 and is refused.
TEST(FHDR, FOptsLimitIsFifteenBytes) {
  auto withCommands = [](int linkADRReqs, int singles) {
    FHDR h;
    for (int i = 0; i < linkADRReqs; i++) {
      h.FOpts.emplace_back(LinkADRReq, std::make_unique<LinkADRReqPayload>());  // 5 bytes
    }
    for (int i = 0; i < singles; i++) h.FOpts.emplace_back(DevStatusReq);
    return h;
  };
  auto fifteen = withCommands(3, 0).MarshalBinary();
  ASSERT_TRUE(fifteen);
  // Byte 4 is FCtrl, right after the address; the total of 22 is 7 fixed bytes and 15 of FOpts.
  EXPECT_EQ((*fifteen)[4] & 0x0F, 15);
  EXPECT_EQ(fifteen->size(), 22u);
  EXPECT_EQ(withCommands(3, 1).MarshalBinary().error().Text(),
            "lorawan: max number of FOpts bytes is 15");

  // Six bytes are well within the limit, so the error can be put down to the command itself.
  FHDR badCommand = withCommands(1, 0);
  badCommand.FOpts.emplace_back(0x01);
  EXPECT_EQ(badCommand.MarshalBinary().error().Text(), "lorawan: invalid CID 1");
}

// The walk has two ways to stop early. An unknown CID ends it with a warning, since the length of
// what follows cannot be known; the commands so far stay and the decode succeeds. A known command
// with too few bytes left is an error without a warning. In the third case 02 takes 05 01 as its
// payload, so the next 01 is read as a CID and stops the walk.
TEST(FHDR, FOptsWalk) {
  struct Case {
    const char* name;
    bool uplink;
    const char* fopts;
    std::vector<CID> cids;  // decoded commands
    const char* err;        // nullptr: success
    const char* warning;    // nullptr: no warning line
  } cases[] = {
      {"uplink command without payload", true, "02", {2}, nullptr, nullptr},
      {"downlink LinkADRReq short",
       false,
       "03 0102",
       {},
       "lorawan: not enough remaining bytes",
       nullptr},
      {"valid then invalid CID", false, "0205 01 01", {2}, nullptr, "lorawan: invalid CID 1"},
      {"invalid CID stops the walk", true, "01 02 02", {}, nullptr, "lorawan: invalid CID 1"},
      {"proprietary takes one byte", true, "80 ff 03 07", {0x80, 0xff, 3}, nullptr, nullptr},
      {"downlink sizes", false, "06 04 10 0a 01 28 76 84", {6, 4, 10}, nullptr, nullptr},
      {"uplink 0x7f after a command",
       true,
       "060501 7f 02",
       {6},
       nullptr,
       "lorawan: invalid CID 7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case, so lines logged by an earlier case are not counted in this one.
    testing::PlainLines lines;
    auto wire = Hex("04030201 00 0000");
    auto opts = Hex(c.fopts);
    // Replaces the zero FCtrl with the FOpts length. This works for fewer than 16 bytes; a longer
    // list would run into the flag bits.
    wire[4] = static_cast<uint8_t>(opts.size());
    wire.insert(wire.end(), opts.begin(), opts.end());
    FHDR h;
    Error err = h.UnmarshalBinary(c.uplink, wire);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    std::vector<CID> got;
    for (const auto& cmd : h.FOpts) got.push_back(cmd.CID);
    EXPECT_EQ(got, c.cids);
    auto logged = lines.Lines();
    if (c.warning) {
      // One line per walk, as nothing is read after the unknown CID.
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_THAT(logged[0], HasSubstr(std::string(kWarning) + c.warning + "\n"));
      EXPECT_THAT(logged[0],
                  ::testing::MatchesRegex(
                      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} warning: .*\n"));
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

// Rules checked when encoding. The fill functions change a payload whose address is already set,
// and a case with a null wire must fail with exactly the given text.
TEST(MACPayload, EncodeRules) {
  struct Case {
    const char* name;
    std::function<void(MACPayload&)> fill;
    const char* wire;  // nullptr: expect err
    const char* err;
  } cases[] = {
      {"no port, no payload", [](MACPayload&) {}, "04030201 00 0000", nullptr},
      {"no port with payload",
       [](MACPayload& m) { m.FRMPayload.push_back(std::make_unique<DataPayload>(Hex("aa"))); },
       nullptr, "lorawan: FPort must be set when FRMPayload is not empty"},
      {"port 0 with FOpts",
       [](MACPayload& m) {
         // Encoding refuses port 0 with FOpts even when there is no payload, which is stricter
         // than decoding: PortAndFramePayload accepts such a frame.
         m.FPort = 0;
         m.FHDR.FOpts.emplace_back(LinkCheckReq);
       },
       nullptr, "lorawan: FPort must not be 0 when FOpts are set"},
      {"MAC command on port 1",
       [](MACPayload& m) {
         m.FPort = 1;
         m.FRMPayload.push_back(std::make_unique<MACCommand>(DevStatusReq));
       },
       nullptr, "lorawan: a MAC command is only allowed when FPort=0"},
      {"MAC commands on port 0",
       [](MACPayload& m) {
         // The items are written one after the other: 06 alone, then 02 with two zero payload
         // bytes.
         m.FPort = 0;
         m.FRMPayload.push_back(std::make_unique<MACCommand>(DevStatusReq));
         m.FRMPayload.push_back(
             std::make_unique<MACCommand>(LinkCheckAns, std::make_unique<LinkCheckAnsPayload>()));
       },
       "04030201 00 0000 00 06 020000", nullptr},
      {"two data items joined",
       [](MACPayload& m) {
         // Nothing marks where one item ends, so decoding these bytes would give a single item
         // aabbcc.
         m.FPort = 7;
         m.FRMPayload.push_back(std::make_unique<DataPayload>(Hex("aa")));
         m.FRMPayload.push_back(std::make_unique<DataPayload>(Hex("bbcc")));
       },
       "04030201 00 0000 07 aabbcc", nullptr},
      {"failing item",
       [](MACPayload& m) {
         m.FPort = 0;
         m.FRMPayload.push_back(std::make_unique<MACCommand>(0x7f));
       },
       nullptr, "lorawan: invalid CID 7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MACPayload m;
    m.FHDR.DevAddr = DevAddr{{1, 2, 3, 4}};
    c.fill(m);
    auto bytes = m.MarshalBinary();
    if (c.wire) {
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(*bytes, Hex(c.wire));
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().Text(), c.err);
    }
  }
}

// The payload must already be plain, as the bytes are read as commands directly. 03 takes the four
// bytes 52 07 00 01, which leaves 06 as a second command without payload. The single raw item is
// replaced by the two commands.
TEST(MACPayload, DecodeFRMPayloadToMACCommands) {
  testing::PlainLines lines;
  MACPayload m;
  ASSERT_FALSE(m.UnmarshalBinary(false, Hex("04030201 00 0000 00 035207000106")));
  ASSERT_FALSE(m.decodeFRMPayloadToMACCommands(false));
  ASSERT_EQ(m.FRMPayload.size(), 2u);
  auto* adr = dynamic_cast<MACCommand*>(m.FRMPayload[0].get());
  ASSERT_NE(adr, nullptr);
  EXPECT_EQ(adr->CID, LinkADRReq);
  EXPECT_NE(dynamic_cast<LinkADRReqPayload*>(adr->Payload.get()), nullptr);
  EXPECT_EQ(dynamic_cast<MACCommand*>(m.FRMPayload[1].get())->CID, DevStatusReq);
  // Encoding the commands gives the plaintext back.
  EXPECT_EQ(*m.MarshalBinary(), Hex("04030201 00 0000 00 035207000106"));
  EXPECT_TRUE(lines.Lines().empty());
}

// Goes through the preconditions in turn: port 0, exactly one item, and that item raw bytes.
TEST(MACPayload, DecodeFRMPayloadToMACCommandsErrors) {
  auto withPort = [](std::optional<uint8_t> port, std::vector<std::unique_ptr<Payload>> items) {
    MACPayload m;
    m.FPort = port;
    m.FRMPayload = std::move(items);
    return m;
  };
  std::vector<std::unique_ptr<Payload>> one;
  one.push_back(std::make_unique<DataPayload>(Hex("06")));
  // 06 would be a good command, so the port alone causes the refusal.
  MACPayload port1 = withPort(1, std::move(one));
  EXPECT_EQ(port1.decodeFRMPayloadToMACCommands(false).Text(),
            "lorawan: FPort must be 0 when calling decodeFRMPayloadToMACCommands");
  // A missing port is not taken for 0.
  MACPayload noPort = withPort(std::nullopt, {});
  EXPECT_EQ(noPort.decodeFRMPayloadToMACCommands(false).Text(),
            "lorawan: FPort must be 0 when calling decodeFRMPayloadToMACCommands");
  // No payload is an error here and not an empty list of commands, so callers have to check for it
  // first.
  MACPayload empty = withPort(0, {});
  EXPECT_EQ(empty.decodeFRMPayloadToMACCommands(false).Text(),
            "lorawan: exactly 1 Payload was expected in FRMPayload");
  // This is also the state after a successful decode to one command, so calling it twice fails.
  std::vector<std::unique_ptr<Payload>> cmd;
  cmd.push_back(std::make_unique<MACCommand>(DevStatusReq));
  MACPayload notData = withPort(0, std::move(cmd));
  EXPECT_EQ(notData.decodeFRMPayloadToMACCommands(false).Text(),
            "lorawan: expected *DataPayload, got ferrowick::lorawan::MACCommand");
  EXPECT_EQ(notData.FRMPayload.size(), 1u);  // unchanged

  // A command reaching past the end: the commands before it stay, the data
  // bytes are gone.
  std::vector<std::unique_ptr<Payload>> cut;
  // 06 is complete, while 03 wants four payload bytes and finds one.
  cut.push_back(std::make_unique<DataPayload>(Hex("06 0352")));
  MACPayload truncated = withPort(0, std::move(cut));
  EXPECT_EQ(truncated.decodeFRMPayloadToMACCommands(false).Text(),
            "lorawan: not enough remaining bytes");
  ASSERT_EQ(truncated.FRMPayload.size(), 1u);
  EXPECT_EQ(dynamic_cast<MACCommand*>(truncated.FRMPayload[0].get())->CID, DevStatusReq);

  testing::PlainLines lines;
  // 06 takes 05 00, then the next 00 is the unknown CID. The last 06 is never read, so one command
  // remains and the call still succeeds.
  std::vector<uint8_t> stop = Hex("060500 00 06");  // uplink: DevStatusAns, then CID 0
  std::vector<std::unique_ptr<Payload>> s;
  s.push_back(std::make_unique<DataPayload>(stop));
  MACPayload warned = withPort(0, std::move(s));
  ASSERT_FALSE(warned.decodeFRMPayloadToMACCommands(true));
  EXPECT_EQ(warned.FRMPayload.size(), 1u);
  ASSERT_EQ(lines.Lines().size(), 1u);
  EXPECT_THAT(lines.Lines()[0], HasSubstr(std::string(kWarning) + "lorawan: invalid CID 0"));

  // The call on the whole frame checks the payload's type before it goes on to the MACPayload.
  PHYPayload notMAC;
  notMAC.MACPayload = std::make_unique<DataPayload>();
  EXPECT_EQ(notMAC.DecodeFRMPayloadToMACCommands().Text(),
            "lorawan: MACPayload must be of type *MACPayload");
}

// The caller may change or free its buffer after decoding. Decoding empty input clears the bytes
// of the earlier call instead of keeping them.
TEST(DataPayload, CopiesItsInput) {
  std::vector<uint8_t> in = Hex("0102");
  DataPayload d;
  ASSERT_FALSE(d.UnmarshalBinary(true, in));
  in[0] = 9;
  EXPECT_EQ(d.Bytes, Hex("0102"));
  EXPECT_EQ(*d.MarshalBinary(), Hex("0102"));
  ASSERT_FALSE(d.UnmarshalBinary(false, {}));
  EXPECT_TRUE(d.Bytes.empty());
}

// Record memory is reused per thread: records dropped on another thread than
// the one that made them, more of them than a thread keeps, and threads that
// end with memory kept must neither corrupt records nor leak (the sanitizer
// build reports both).
TEST(PHYPayload, RecordsMayEndOnAnyThread) {
  const auto wire = Hex("40 04030201 80 0100 07 a0a1a2 a1b2c3d4");
  // Forty is more than the 16 spare vectors a thread keeps of one type, so dropping them takes
  // both the path that keeps a buffer and the one that frees it.
  std::vector<PHYPayload> made(40);
  for (auto& p : made) ASSERT_FALSE(p.UnmarshalBinary(wire));
  std::thread other([&] {
    // Drops 39 records on a thread that did not make them. The 40 decodes that follow can then use
    // buffers from the first thread, and must still give the right bytes.
    made.resize(1);
    std::vector<PHYPayload> again(40);
    for (auto& p : again) ASSERT_FALSE(p.UnmarshalBinary(wire));
    for (auto& p : again) EXPECT_EQ(*p.MarshalBinary(), wire);
  });
  other.join();
  // The record left over was made on this thread and was moved or kept by the other, which has
  // ended by now; its memory must still be whole.
  EXPECT_EQ(*made[0].MarshalBinary(), wire);
  PHYPayload p;
  // A new decode on the first thread checks that its own kept memory is still usable.
  ASSERT_FALSE(p.UnmarshalBinary(wire));
  EXPECT_EQ(dataOf(macOf(p)), Hex("a0a1a2"));
}

}  // namespace
}  // namespace ferrowick::lorawan
