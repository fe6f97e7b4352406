#include "lorawan/join_payloads.h"

#include <gtest/gtest.h>

#include "tests/support/lorawan_util.h"

namespace ferrowick::lorawan {
namespace {

using testing::Hex;
using testing::SampleAccept;

const CFList sampleCFList{{867100000, 867300000, 867500000, 867700000, 867900000}};
// Three bytes for each frequency, lowest first, then the reserved byte. The entries lie 200 kHz
// apart, so they differ by 2000 units: 0x844F18, then 0x8456E8.
const char* const kCFListWire = "184f84 e85684 b85e84 886684 586e84 00";

TEST(JoinRequestPayload, WireForm) {
  JoinRequestPayload jr;
  jr.AppEUI = EUI64{{1, 2, 3, 4, 5, 6, 7, 8}};
  jr.DevEUI = EUI64{{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}};
  jr.DevNonce = {0xAB, 0xCD};
  // Each field is reversed by itself, while the order of the fields stays: AppEUI, DevEUI,
  // DevNonce.
  const auto wire = Hex("0807060504030201 1817161514131211 cdab");
  EXPECT_EQ(*jr.MarshalBinary(), wire);

  JoinRequestPayload back;
  ASSERT_FALSE(back.UnmarshalBinary(true, wire));
  EXPECT_EQ(back.AppEUI, jr.AppEUI);
  EXPECT_EQ(back.DevEUI, jr.DevEUI);
  EXPECT_EQ(back.DevNonce, jr.DevNonce);

  // One byte short and one byte long; the zeros in them would overwrite the nonce if the size test
  // let them through.
  for (size_t n : {17u, 19u}) {
    std::vector<uint8_t> other(n);
    EXPECT_EQ(back.UnmarshalBinary(true, other).Text(), "lorawan: 18 bytes of data are expected");
    EXPECT_EQ(back.DevNonce, jr.DevNonce);
  }
}

TEST(CFList, WireForm) {
  EXPECT_EQ(*sampleCFList.MarshalBinary(), Hex(kCFListWire));
  CFList back{};
  auto wire = Hex(kCFListWire);
  // The encoder writes 0 here, so another value shows that the decoder does not look at it.
  wire[15] = 0xEE;  // reserved, ignored
  ASSERT_FALSE(back.UnmarshalBinary(wire));
  EXPECT_EQ(back, sampleCFList);
  EXPECT_EQ(back.UnmarshalBinary(Hex("00")).Text(), "lorawan: 16 bytes of data are expected");
  EXPECT_EQ(back, sampleCFList);
}

TEST(CFList, EncoderChecksEachFrequencyInOrder) {
  struct Case {
    std::array<uint32_t, 5> freqs;
    const char* err;
  } cases[] = {
      {{867100050, 0, 0, 0, 0}, "lorawan: frequency must be a multiple of 100"},
      {{100u * (1u << 24), 0, 0, 0, 0}, "lorawan: max value of frequency is 2^24-1"},
      // The step test comes before the range test of the same frequency...
      {{100u * (1u << 24) + 1, 0, 0, 0, 0}, "lorawan: frequency must be a multiple of 100"},
      // ...and the first failing frequency decides.
      {{0, 100u * (1u << 24), 1, 0, 0}, "lorawan: max value of frequency is 2^24-1"},
      {{100u * ((1u << 24) - 1), 0, 0, 0, 0}, nullptr},
  };
  // The limits sit side by side: 100 * 2^24 divides to 2^24, one too many, while 100 * (2^24 - 1)
  // is the largest value that passes. A frequency of 0 is accepted, as the unused entries show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freqs[0]);
    CFList l{c.freqs};
    auto bytes = l.MarshalBinary();
    if (c.err == nullptr) {
      ASSERT_TRUE(bytes);
      // Five times three bytes, plus the reserved one.
      EXPECT_EQ(bytes->size(), 16u);
    } else {
      EXPECT_EQ(bytes.error().Text(), c.err);
    }
  }
}

TEST(JoinAcceptPayload, WireFormWithAndWithoutCFList) {
  JoinAcceptPayload ja = SampleAccept();
  // In order: AppNonce, NetID, DevAddr, the settings byte and RXDelay, with the first three
  // reversed. These 12 bytes carry no list.
  const auto wire = Hex("030201 130000 c41b0126 10 01");
  EXPECT_EQ(*ja.MarshalBinary(), wire);

  JoinAcceptPayload back;
  ASSERT_FALSE(back.UnmarshalBinary(false, wire));
  EXPECT_EQ(back.AppNonce, ja.AppNonce);
  EXPECT_EQ(back.NetID, ja.NetID);
  EXPECT_EQ(back.DevAddr, ja.DevAddr);
  // The settings byte 0x10 holds the offset 1 in its upper half and the data rate 0 in its lower
  // half.
  EXPECT_EQ(back.DLSettings.RX1DROffset, 1);
  EXPECT_EQ(back.DLSettings.RX2DataRate, 0);
  EXPECT_EQ(back.RXDelay, 1);
  EXPECT_FALSE(back.CFList.has_value());

  ja.CFList = sampleCFList;
  auto withList = wire;
  auto list = Hex(kCFListWire);
  // The list follows the 12 fixed bytes directly, which makes 28; the size alone tells the decoder
  // that it is there.
  withList.insert(withList.end(), list.begin(), list.end());
  EXPECT_EQ(*ja.MarshalBinary(), withList);
  JoinAcceptPayload backWithList;
  ASSERT_FALSE(backWithList.UnmarshalBinary(false, withList));
  ASSERT_TRUE(backWithList.CFList.has_value());
  EXPECT_EQ(*backWithList.CFList, sampleCFList);

  // 12 bytes into a record that has a CFList: the list stays.
  ASSERT_FALSE(backWithList.UnmarshalBinary(false, wire));
  EXPECT_TRUE(backWithList.CFList.has_value());
}

TEST(JoinAcceptPayload, DecodeTakesWholeBytes) {
  JoinAcceptPayload ja;
  ASSERT_FALSE(ja.UnmarshalBinary(false, Hex("000000 000000 00000000 ff 21")));
  // From the settings byte 0xff, the data rate takes four bits, giving 15, and the offset three
  // bits, giving 7.
  EXPECT_EQ(ja.DLSettings.RX2DataRate, 15);
  EXPECT_EQ(ja.DLSettings.RX1DROffset, 7);
  EXPECT_EQ(ja.RXDelay, 0x21);  // not masked: the encoder would refuse it
  EXPECT_EQ(ja.MarshalBinary().error().Text(), "lorawan: the max value of RXDelay is 15");
}

TEST(JoinAcceptPayload, Errors) {
  JoinAcceptPayload ja = SampleAccept();
  // Sizes on both sides of 12 and 28, one between them, and empty input.
  for (size_t n : {0u, 11u, 13u, 20u, 27u, 29u}) {
    SCOPED_TRACE(n);
    // Filled with 0xFF so that any byte stored before the refusal would change the encoding
    // compared below.
    std::vector<uint8_t> data(n, 0xFF);
    EXPECT_EQ(ja.UnmarshalBinary(false, data).Text(),
              "lorawan: 12 or 28 bytes of data are expected (28 bytes if CFList is present)");
    EXPECT_EQ(*ja.MarshalBinary(), Hex("030201 130000 c41b0126 10 01"));  // unchanged
  }

  struct Case {
    const char* name;
    std::function<void(JoinAcceptPayload&)> spoil;
    const char* err;
  } cases[] = {
      {"RXDelay first",
       [](JoinAcceptPayload& j) {
         // Both fields are out of range, so the message shows which is tested first.
         j.RXDelay = 16;
         j.DLSettings.RX2DataRate = 16;
       },
       "lorawan: the max value of RXDelay is 15"},
      {"RX2DataRate", [](JoinAcceptPayload& j) { j.DLSettings.RX2DataRate = 16; },
       "lorawan: max value of RX2DataRate is 15"},
      {"RX1DROffset", [](JoinAcceptPayload& j) { j.DLSettings.RX1DROffset = 8; },
       "lorawan: max value of RX1DROffset is 7"},
      {"CFList",
       [](JoinAcceptPayload& j) {
         // 1 is not a multiple of 100. This case fails after the fixed bytes were appended, so it
         // is the one that exercises the cut back to the old length.
         j.CFList = CFList{{1, 0, 0, 0, 0}};
       },
       "lorawan: frequency must be a multiple of 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that one spoiled field does not carry over.
    JoinAcceptPayload bad = SampleAccept();
    c.spoil(bad);
    // A byte already in the buffer shows that a failure restores the old length and does not just
    // clear the output.
    std::vector<uint8_t> out = Hex("aa");
    EXPECT_EQ(bad.AppendBinary(out).Text(), c.err);
    EXPECT_EQ(out, Hex("aa"));  // nothing written
  }
}

}  // namespace
}  // namespace ferrowick::lorawan
