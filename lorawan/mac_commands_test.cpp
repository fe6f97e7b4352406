/*
 * Checks the LoRaWAN MAC command codec from both sides: field values against wire bytes, and wire
 * bytes against fields and error texts. A command is a CID byte followed by an optional payload,
 * and the decoder finds the payload kind from the pair of direction and CID, so nearly every
 * decode here passes an uplink flag. The table tests build commands through `command` and compare
 * bytes through `encode`. The later tests pin how decoders treat reserved bits, wrong lengths and
 * records that already hold values, and that the payload registry gives out separate objects.
 */
#include "lorawan/mac_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <typeinfo>

#include "tests/support/lorawan_util.h"

namespace ferrowick::lorawan {
namespace {

using testing::Hex;

// T cannot be deduced from a lambda through std::function, so each caller names the payload type,
// and that also fixes the type behind the lambda's `auto&`. Fields that `fill` leaves alone keep
// their defaults, which the expected bytes below show as zero bits. Nothing checks that `cid` and
// T belong together; the caller has to pair them.
template <class T>
MACCommand command(CID cid, std::function<void(T&)> fill) {
  auto p = std::make_unique<T>();
  fill(*p);
  return MACCommand(cid, std::move(p));
}

// A failed encoding is reported without ending the test, and the empty vector returned then makes
// the caller's comparison fail as well. The error is read only on failure, because gtest evaluates
// the streamed text only then. Tests that expect an error call MarshalBinary themselves.
std::vector<uint8_t> encode(const MACCommand& c) {
  auto bytes = c.MarshalBinary();
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// Every registered payload in its direction: the command encodes to the
// bytes, and the bytes decode (through the registry) back to a command of
// the same kind that encodes to the same bytes.
TEST(MACCommand, LayoutsInBothDirections) {
  struct Case {
    const char* name;
    bool uplink;
    MACCommand cmd;
    const char* wire;
  };
  Case cases[] = {
      {"LinkCheckAns", false,
       command<LinkCheckAnsPayload>(LinkCheckAns,
                                    [](auto& p) {
                                      // Each field takes one byte after the CID, in the order
                                      // Margin, GwCnt.
                                      p.Margin = 5;
                                      p.GwCnt = 1;
                                    }),
       "02 05 01"},
      {"LinkADRReq", false,
       command<LinkADRReqPayload>(LinkADRReq,
                                  [](auto& p) {
                                    // DataRate is the high nibble and TXPower the low one, giving
                                    // 0x52. Channels 0 to 2 set bits 0 to 2 of the first mask
                                    // byte, 0x07, and NbRep fills the low nibble of the last byte.
                                    p.DataRate = 5;
                                    p.TXPower = 2;
                                    p.ChMask[0] = p.ChMask[1] = p.ChMask[2] = true;
                                    p.Redundancy.NbRep = 1;
                                  }),
       "03 52 07 00 01"},
      {"LinkADRReq high fields", false,
       command<LinkADRReqPayload>(LinkADRReq,
                                  [](auto& p) {
                                    // Every field of the two packed bytes is at its maximum, so an
                                    // overlap or a wrong shift would show. Channels 8 and 15 are
                                    // bits 0 and 7 of the second mask byte, 0x81, and ChMaskCntl 7
                                    // with NbRep 15 gives 0x7f, bit 7 staying clear.
                                    p.DataRate = 15;
                                    p.TXPower = 15;
                                    p.ChMask[8] = p.ChMask[15] = true;
                                    p.Redundancy.ChMaskCntl = 7;
                                    p.Redundancy.NbRep = 15;
                                  }),
       "03 ff 00 81 7f"},
      {"LinkADRAns", true,
       command<LinkADRAnsPayload>(LinkADRAns,
                                  [](auto& p) {
                                    // These two flags take bits 0 and 2, so 0x05 also shows that
                                    // the unset flag between them stays clear.
                                    p.ChannelMaskACK = true;
                                    p.PowerACK = true;
                                  }),
       "03 05"},
      {"DutyCycleReq", false,
       command<DutyCycleReqPayload>(DutyCycleReq, [](auto& p) { p.MaxDCCycle = 255; }), "04 ff"},
      {"RXParamSetupReq", false,
       command<RX2SetupReqPayload>(RXParamSetupReq, [](auto& p) { p.Frequency = 869525000; }),
       "05 00 d2 ad 84"},
      {"RXParamSetupReq settings", false,
       command<RX2SetupReqPayload>(RXParamSetupReq,
                                   [](auto& p) {
                                     // The largest frequency the field can carry: it travels in
                                     // units of 100 Hz as three bytes, here all 0xff. The product
                                     // 1677721500 still fits 32 bits. In the settings byte,
                                     // RX1DROffset 7 sits in bits 6-4 and RX2DataRate 3 in the low
                                     // nibble, giving 0x73.
                                     p.Frequency = 100 * ((1u << 24) - 1);
                                     p.DLSettings.RX2DataRate = 3;
                                     p.DLSettings.RX1DROffset = 7;
                                   }),
       "05 73 ff ff ff"},
      {"RXParamSetupAns", true,
       command<RX2SetupAnsPayload>(RXParamSetupAns,
                                   [](auto& p) {
                                     // Bits 1 and 2 are set and bit 0, the flag left out, stays
                                     // clear: 0x06.
                                     p.RX2DataRateACK = true;
                                     p.RX1DROffsetACK = true;
                                   }),
       "05 06"},
      {"DevStatusAns", true,
       command<DevStatusAnsPayload>(DevStatusAns,
                                    [](auto& p) {
                                      p.Battery = 42;
                                      p.Margin = 5;
                                    }),
       "06 2a 05"},
      {"DevStatusAns negative", true,
       command<DevStatusAnsPayload>(DevStatusAns,
                                    [](auto& p) {
                                      // Margin is sent as six bits of two's complement, so -1
                                      // becomes 0x3f and not 0xff; the top two bits stay zero.
                                      p.Battery = 255;
                                      p.Margin = -1;
                                    }),
       "06 ff 3f"},
      {"DevStatusAns minimum", true,
       command<DevStatusAnsPayload>(DevStatusAns, [](auto& p) { p.Margin = -32; }), "06 00 20"},
      {"NewChannelReq", false,
       command<NewChannelReqPayload>(NewChannelReq,
                                     [](auto& p) {
                                       // 867100000 / 100 is 8671000, or 0x844f18, sent low byte
                                       // first as 18 4f 84. MaxDR 5 is the high nibble of the last
                                       // byte and the unset MinDR the low one, giving 0x50.
                                       p.ChIndex = 3;
                                       p.Freq = 867100000;
                                       p.MaxDR = 5;
                                     }),
       "07 03 18 4f 84 50"},
      {"NewChannelAns", true,
       command<NewChannelAnsPayload>(NewChannelAns, [](auto& p) { p.DataRateRangeOK = true; }),
       "07 02"},
      {"RXTimingSetupReq", false,
       command<RXTimingSetupReqPayload>(RXTimingSetupReq, [](auto& p) { p.Delay = 15; }), "08 0f"},
      {"TxParamSetupReq", false,
       command<TXParamSetupReqPayload>(TxParamSetupReq,
                                       [](auto& p) {
                                         // The dwell flags are bit 5 for downlink and bit 4 for
                                         // uplink, together 0x30. MaxEIRP is sent as an index into
                                         // a list of allowed values, not as the number itself: 36
                                         // has index 15, so the byte is 0x3f.
                                         p.DownlinkDwelltime = DwellTime400ms;
                                         p.UplinkDwellTime = DwellTime400ms;
                                         p.MaxEIRP = 36;
                                       }),
       "09 3f"},
      {"TxParamSetupReq lowest EIRP", false,
       command<TXParamSetupReqPayload>(TxParamSetupReq, [](auto& p) { p.MaxEIRP = 8; }), "09 00"},
      {"DlChannelReq", false,
       command<DLChannelReqPayload>(DlChannelReq,
                                    [](auto& p) {
                                      // 868100000 / 100 is 8681000, or 0x847628, sent low byte
                                      // first after the channel index.
                                      p.ChIndex = 1;
                                      p.Freq = 868100000;
                                    }),
       "0a 01 28 76 84"},
      {"DlChannelAns", true,
       command<DLChannelAnsPayload>(DlChannelAns, [](auto& p) { p.UplinkFrequencyExists = true; }),
       "0a 02"},
      {"DlChannelAns channel ok", true,
       command<DLChannelAnsPayload>(DlChannelAns, [](auto& p) { p.ChannelFrequencyOK = true; }),
       "0a 01"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.cmd), Hex(c.wire));
    MACCommand decoded;
    // An Error converts to true when something failed, so ASSERT_FALSE means the decode succeeded.
    // A failure here ends the whole test, and the cases after it do not run.
    ASSERT_FALSE(decoded.UnmarshalBinary(c.uplink, Hex(c.wire)));
    EXPECT_EQ(decoded.CID, c.cmd.CID);
    ASSERT_NE(decoded.Payload, nullptr);
    const MACCommandPayload& got = *decoded.Payload;
    const MACCommandPayload& want = *c.cmd.Payload;
    // typeid on a reference to a polymorphic object gives its dynamic type. Applied to the
    // pointers it would compare only their declared types and always match.
    EXPECT_EQ(typeid(got), typeid(want));
    EXPECT_EQ(encode(decoded), Hex(c.wire));
  }
}

// The layout test compares kinds and bytes only; this one reads the decoded fields themselves.
TEST(MACCommand, DecodedFieldValues) {
  MACCommand status;
  ASSERT_FALSE(status.UnmarshalBinary(true, Hex("06 2a 05")));
  auto* s = dynamic_cast<DevStatusAnsPayload*>(status.Payload.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Battery, 42);
  EXPECT_EQ(s->Margin, 5);

  MACCommand check;
  ASSERT_FALSE(check.UnmarshalBinary(false, Hex("02 05 01")));
  auto* l = dynamic_cast<LinkCheckAnsPayload*>(check.Payload.get());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Margin, 5);
  EXPECT_EQ(l->GwCnt, 1);

  MACCommand rx;
  // 0x73 splits into offset 7 and data rate 3, and d2 ad 84 is 0x84add2, or 8695250, which times
  // 100 gives 869525000.
  ASSERT_FALSE(rx.UnmarshalBinary(false, Hex("05 73 d2 ad 84")));
  auto* r = dynamic_cast<RX2SetupReqPayload*>(rx.Payload.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Frequency, 869525000u);
  EXPECT_EQ(r->DLSettings.RX1DROffset, 7);
  EXPECT_EQ(r->DLSettings.RX2DataRate, 3);
}

// A lone CID byte decodes without a payload and encodes back to that byte. The last two rows show
// that 0x80 and 0xFF are accepted in this form, while 0x7f is refused in the next test.
TEST(MACCommand, SingleByteCommands) {
  struct Case {
    bool uplink;
    uint8_t cid;
  } cases[] = {{true, LinkCheckReq},
               {false, DevStatusReq},
               {true, DutyCycleAns},
               {true, RXTimingSetupAns},
               {true, TxParamSetupAns},
               {false, 0x80},
               {true, 0xFF}};
  for (const auto& c : cases) {
    // The CID is widened to int because a uint8_t would be streamed as a character.
    SCOPED_TRACE(::testing::Message() << "uplink=" << c.uplink << " cid=" << int{c.cid});
    MACCommand cmd;
    ASSERT_FALSE(cmd.UnmarshalBinary(c.uplink, std::vector<uint8_t>{c.cid}));
    EXPECT_EQ(cmd.CID, c.cid);
    EXPECT_EQ(cmd.Payload, nullptr);
    EXPECT_EQ(encode(cmd), std::vector<uint8_t>{c.cid});
  }
}

TEST(MACCommand, DecodeErrors) {
  struct Case {
    bool uplink;
    const char* wire;
    // The expected length counts the payload without the CID byte, so `02 05` is one byte short of
    // 2. The texts differ in base: "invalid CID" prints hexadecimal, while "payload unknown"
    // prints decimal, so 0x80 shows up as 128. A known CID in the wrong direction, such as 2 on an
    // uplink, gives the second text.
    const char* err;
  } cases[] = {
      {false, "", "lorawan: at least 1 byte of data is expected"},
      {false, "02 05", "lorawan: 2 bytes of data are expected"},
      {false, "02 05 01 00", "lorawan: 2 bytes of data are expected"},
      {false, "80 01", "lorawan: payload unknown for uplink=false and CID=128"},
      {true, "02 00", "lorawan: payload unknown for uplink=true and CID=2"},
      {false, "01", "lorawan: invalid CID 1"},
      {true, "0b 00", "lorawan: invalid CID b"},
      {true, "7f", "lorawan: invalid CID 7f"},
      {false, "03 00 00", "lorawan: 4 bytes of data are expected"},
      {false, "07 00 00 00 00", "lorawan: 5 bytes of data are expected"},
      {true, "03 00 00", "lorawan: 1 byte of data is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    MACCommand cmd;
    EXPECT_EQ(cmd.UnmarshalBinary(c.uplink, Hex(c.wire)).Text(), c.err);
  }
}

TEST(MACCommand, DecodeFailureStates) {
  // The CID is stored before it is tested.
  MACCommand invalid;
  EXPECT_TRUE(invalid.UnmarshalBinary(false, Hex("0b")));
  EXPECT_EQ(invalid.CID, 0x0B);

  // A payload decoder that fails leaves its new, zeroed object in place.
  MACCommand shortPayload;
  EXPECT_TRUE(shortPayload.UnmarshalBinary(false, Hex("02 05")));
  auto* p = dynamic_cast<LinkCheckAnsPayload*>(shortPayload.Payload.get());
  ASSERT_NE(p, nullptr);
  // The input did carry 05 for Margin, but the length is checked before a field is written.
  EXPECT_EQ(p->Margin, 0);

  // One byte keeps a payload the command already held.
  MACCommand held(DevStatusAns, std::make_unique<DevStatusAnsPayload>());
  // With no payload bytes there is no registry lookup to replace the object, so a reused command
  // can keep a payload that the bytes did not contain.
  ASSERT_FALSE(held.UnmarshalBinary(true, Hex("06")));
  EXPECT_NE(dynamic_cast<DevStatusAnsPayload*>(held.Payload.get()), nullptr);
}

// Several rows break two rules at once, and the expected text then fixes which check runs first.
// Reordering checks in an encoder changes the error callers see and fails here.
TEST(MACCommand, EncoderErrors) {
  struct Case {
    const char* name;
    MACCommand cmd;
    const char* err;
  };
  Case cases[] = {
      {"CID 1", MACCommand(0x01), "lorawan: invalid CID 1"},
      {"CID 0x0b", MACCommand(0x0B), "lorawan: invalid CID b"},
      {"DataRate",
       command<LinkADRReqPayload>(LinkADRReq,
                                  [](auto& p) {
                                    // Both nibbles are out of range; DataRate is reported because
                                    // it is checked before TXPower.
                                    p.DataRate = 16;
                                    p.TXPower = 16;
                                  }),
       "lorawan: the max value of DataRate is 15"},
      {"TXPower",
       command<LinkADRReqPayload>(LinkADRReq,
                                  [](auto& p) {
                                    // TXPower is checked before the redundancy byte is encoded, so
                                    // the bad NbRep goes unreported.
                                    p.TXPower = 16;
                                    p.Redundancy.NbRep = 16;
                                  }),
       "lorawan: the max value of TXPower is 15"},
      {"NbRep before ChMaskCntl",
       command<LinkADRReqPayload>(LinkADRReq,
                                  [](auto& p) {
                                    p.Redundancy.NbRep = 16;
                                    p.Redundancy.ChMaskCntl = 8;
                                  }),
       "lorawan: max value of NbRep is 15"},
      {"ChMaskCntl",
       command<LinkADRReqPayload>(LinkADRReq, [](auto& p) { p.Redundancy.ChMaskCntl = 8; }),
       "lorawan: max value of ChMaskCntl is 7"},
      {"MaxDCCycle 16",
       command<DutyCycleReqPayload>(DutyCycleReq, [](auto& p) { p.MaxDCCycle = 16; }),
       "lorawan: only a MaxDCycle value of 0 - 15 and 255 is allowed"},
      {"Frequency step",
       command<RX2SetupReqPayload>(RXParamSetupReq, [](auto& p) { p.Frequency = 869525050; }),
       "lorawan: Frequency must be a multiple of 100"},
      {"Frequency max before step",
       command<RX2SetupReqPayload>(RXParamSetupReq,
                                   [](auto& p) { p.Frequency = 100u * (1u << 24) + 50; }),
       "lorawan: max value of Frequency is 2^24-1"},
      {"RX2DataRate",
       command<RX2SetupReqPayload>(RXParamSetupReq,
                                   [](auto& p) {
                                     // RX2DataRate is checked before RX1DROffset, which is also
                                     // one above its maximum of 7.
                                     p.DLSettings.RX2DataRate = 16;
                                     p.DLSettings.RX1DROffset = 8;
                                   }),
       "lorawan: max value of RX2DataRate is 15"},
      {"RX1DROffset",
       command<RX2SetupReqPayload>(RXParamSetupReq, [](auto& p) { p.DLSettings.RX1DROffset = 8; }),
       "lorawan: max value of RX1DROffset is 7"},
      {"Margin max", command<DevStatusAnsPayload>(DevStatusAns, [](auto& p) { p.Margin = 32; }),
       "lorawan: max value of Margin is 31"},
      {"Margin min", command<DevStatusAnsPayload>(DevStatusAns, [](auto& p) { p.Margin = -33; }),
       "lorawan: min value of Margin is -32"},
      {"Freq max",
       command<NewChannelReqPayload>(NewChannelReq, [](auto& p) { p.Freq = 100u * (1u << 24); }),
       "lorawan: max value of Freq is 2^24 - 1"},
      {"Freq step",
       command<NewChannelReqPayload>(NewChannelReq, [](auto& p) { p.Freq = 867100001; }),
       "lorawan: Freq must be a multiple of 100"},
      {"MaxDR",
       command<NewChannelReqPayload>(NewChannelReq,
                                     [](auto& p) {
                                       // MaxDR is checked first; the next row sets MinDR alone to
                                       // reach its own error.
                                       p.MaxDR = 16;
                                       p.MinDR = 16;
                                     }),
       "lorawan: max value of MaxDR is 15"},
      {"MinDR", command<NewChannelReqPayload>(NewChannelReq, [](auto& p) { p.MinDR = 16; }),
       "lorawan: max value of MinDR is 15"},
      {"Delay", command<RXTimingSetupReqPayload>(RXTimingSetupReq, [](auto& p) { p.Delay = 16; }),
       "lorawan: the max value of Delay is 15"},
      {"MaxEIRP", command<TXParamSetupReqPayload>(TxParamSetupReq, [](auto& p) { p.MaxEIRP = 15; }),
       "lorawan: invalid MaxEIRP value"},
      {"DlChannel Freq max",
       command<DLChannelReqPayload>(DlChannelReq, [](auto& p) { p.Freq = 0xFFFFFFFF; }),
       "lorawan: max value of Freq is 2^24 - 1"},
      {"DlChannel Freq step",
       command<DLChannelReqPayload>(DlChannelReq, [](auto& p) { p.Freq = 1; }),
       "lorawan: Freq must be a multiple of 100"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `encode` is not used here, since it would report the expected error as a test failure. The
    // assertion that follows guards the read of error(), which is valid only when there is no
    // value.
    auto bytes = c.cmd.MarshalBinary();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().Text(), c.err);
  }
}

TEST(MACCommandPayload, WrongLengthLeavesRecordUnchanged) {
  // Each decoder, given one byte less and one byte more than its size.
  for (bool uplink : {false, true}) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int cid = 0; cid < 256; cid++) {
      auto found = getMACPayloadAndSize(uplink, static_cast<CID>(cid));
      if (!found) continue;
      SCOPED_TRACE(::testing::Message() << "uplink=" << uplink << " cid=" << cid);
      // 0x01 in every byte is a valid value for each registered payload and survives a round trip,
      // since it touches no reserved bit and exceeds no limit. Being nonzero, it also reveals a
      // decoder that resets its fields before failing.
      std::vector<uint8_t> filled(static_cast<size_t>(found->size), 0x01);
      ASSERT_FALSE(found->payload->UnmarshalBinary(filled));
      auto before = found->payload->MarshalBinary();
      ASSERT_TRUE(before) << before.error().Text();
      EXPECT_EQ(*before, filled);
      // Registered sizes are at least 1, so the subtraction cannot wrap; a one-byte payload is
      // tried with 0 and 2 bytes.
      for (size_t n : {filled.size() - 1, filled.size() + 1}) {
        // 0xFF differs from the 0x01 baseline, so any byte stored before the length check would
        // change the second encoding or make it fail.
        std::vector<uint8_t> other(n, 0xFF);
        Error err = found->payload->UnmarshalBinary(other);
        EXPECT_TRUE(err);
        std::string want = found->size == 1 ? "lorawan: 1 byte of data is expected"
                                            : "lorawan: " + std::to_string(found->size) +
                                                  " bytes of data are expected";
        EXPECT_EQ(err.Text(), want);
        auto after = found->payload->MarshalBinary();
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, *before);
      }
    }
  }
}

TEST(MACPayloadRegistry, HoldsTheThirteenEntries) {
  int down = 0, up = 0;
  for (int cid = 0; cid < 256; cid++) {
    // has_value() adds 0 or 1, so the sums count the registered CIDs of each direction.
    // Registering a new payload means raising the matching count below, and the total in the
    // test's name.
    down += getMACPayloadAndSize(false, static_cast<CID>(cid)).has_value();
    up += getMACPayloadAndSize(true, static_cast<CID>(cid)).has_value();
  }
  EXPECT_EQ(down, 8);
  EXPECT_EQ(up, 5);
  // Each lookup gives an object of its own.
  auto a = getMACPayloadAndSize(false, LinkADRReq);
  auto b = getMACPayloadAndSize(false, LinkADRReq);
  ASSERT_TRUE(a && b);
  // Both objects are alive at this point, so equal addresses would mean a shared payload, where
  // decoding one command would overwrite another.
  EXPECT_NE(a->payload.get(), b->payload.get());
  EXPECT_EQ(a->size, 4);
  EXPECT_EQ(macPayloadSize(false, NewChannelReq), 5);
  EXPECT_EQ(macPayloadSize(true, NewChannelAns), 1);
  // A pair of direction and CID without a registered payload has size 0, which reads as "just the
  // CID byte" and not as an error.
  EXPECT_EQ(macPayloadSize(true, LinkCheckReq), 0);
}

// Three threads and the caller each decode 2000 commands at once, so the registry is read
// concurrently while every thread owns its own command.
TEST(MACPayloadRegistry, DecodesFromManyThreads) {
  auto work = [] {
    for (int i = 0; i < 2000; i++) {
      MACCommand c;
      EXPECT_FALSE(c.UnmarshalBinary(false, Hex("03 52 07 00 01")));
      EXPECT_NE(dynamic_cast<LinkADRReqPayload*>(c.Payload.get()), nullptr);
    }
  };
  std::thread a(work), b(work), c(work);
  work();
  // Each thread must be joined before its object is destroyed, or std::thread ends the program.
  // The checks in `work` are EXPECTs and so do not cut the loops short.
  a.join();
  b.join();
  c.join();
}

// Bit 5 carries the weight -32: 0x20 is -32 and 0x3F is 31 - 32 = -1. With bits 7-6 dropped, 0xC5
// becomes 0x05, which is 5, and 0xE0 becomes 0x20.
TEST(DevStatusAnsPayload, MarginIsSixBitTwosComplement) {
  struct Case {
    uint8_t byte;
    int margin;
  } cases[] = {
      {0x00, 0},
      {0x1F, 31},
      {0x20, -32},
      {0x3F, -1},
      // Bits 7-6 are reserved: they do not change the margin.
      {0x7F, -1},
      {0xC5, 5},
      {0xE0, -32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.byte});
    DevStatusAnsPayload p;
    ASSERT_FALSE(p.UnmarshalBinary(std::vector<uint8_t>{7, c.byte}));
    EXPECT_EQ(p.Battery, 7);
    EXPECT_EQ(p.Margin, c.margin);
  }
}

TEST(TXParamSetupReqPayload, DecodeLeavesClearDwellBitsAlone) {
  TXParamSetupReqPayload p;
  // The low nibble 0x0a is index 10 in the list of allowed powers, which stands for 26.
  ASSERT_FALSE(p.UnmarshalBinary(Hex("0a")));
  EXPECT_EQ(p.MaxEIRP, 26);
  EXPECT_EQ(p.DownlinkDwelltime, 0);
  EXPECT_EQ(p.UplinkDwellTime, 0);

  TXParamSetupReqPayload set;
  set.DownlinkDwelltime = DwellTime400ms;
  // 0x1f has bit 4 set, so the uplink dwell time is written, and its low nibble 15 selects 36.
  ASSERT_FALSE(set.UnmarshalBinary(Hex("1f")));
  EXPECT_EQ(set.DownlinkDwelltime, DwellTime400ms);  // bit 5 clear: kept
  EXPECT_EQ(set.UplinkDwellTime, DwellTime400ms);
  EXPECT_EQ(set.MaxEIRP, 36);

  TXParamSetupReqPayload other;
  // 8 has index 0, so the whole byte is zero unless the odd dwell value sets a bit.
  other.MaxEIRP = 8;
  other.UplinkDwellTime = 2;  // neither 0 nor 1: encodes like 0
  EXPECT_EQ(*other.MarshalBinary(), Hex("00"));
}

// Decoding ORs channels into the mask and clears none, so a mask that is reused ends up with the
// union of old and new channels. Start from an empty mask to get exactly what the bytes say.
TEST(ChMask, DecodeOnlySetsChannels) {
  ChMask m{};
  m[8] = true;
  EXPECT_EQ(*m.MarshalBinary(), Hex("00 01"));
  m[3] = true;
  ASSERT_FALSE(m.UnmarshalBinary(Hex("01 00")));
  EXPECT_TRUE(m[0]);
  EXPECT_TRUE(m[3]);  // bit clear: left as it was
  EXPECT_TRUE(m[8]);
  EXPECT_EQ(m.UnmarshalBinary(Hex("01")).Text(), "lorawan: 2 bytes of data are expected");
}

// Bit 7 is dropped on decoding, so ff comes back as 7f: 7 in bits 6-4 and 15 in the low nibble.
// Redundancy splits its byte the same way.
TEST(DLSettings, ReservedBitIsIgnored) {
  DLSettings s;
  ASSERT_FALSE(s.UnmarshalBinary(Hex("ff")));
  EXPECT_EQ(s.RX2DataRate, 15);
  EXPECT_EQ(s.RX1DROffset, 7);
  EXPECT_EQ(*s.MarshalBinary(), Hex("7f"));
  Redundancy r;
  ASSERT_FALSE(r.UnmarshalBinary(Hex("ff")));
  EXPECT_EQ(r.ChMaskCntl, 7);
  EXPECT_EQ(r.NbRep, 15);
}

// These decoders store values that their encoders refuse: 0x21 is 33, above the Delay limit of 15,
// and 0x80 is neither 0 - 15 nor 255. A record decoded from such bytes therefore cannot be encoded
// again unchanged.
TEST(DecodedUnmaskedFields, KeepTheWholeByte) {
  RXTimingSetupReqPayload t;
  ASSERT_FALSE(t.UnmarshalBinary(Hex("21")));
  EXPECT_EQ(t.Delay, 0x21);
  DutyCycleReqPayload d;
  ASSERT_FALSE(d.UnmarshalBinary(Hex("80")));
  EXPECT_EQ(d.MaxDCCycle, 0x80);
}

}  // namespace
}  // namespace ferrowick::lorawan
