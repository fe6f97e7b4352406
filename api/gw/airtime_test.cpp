#include "api/gw/airtime.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrowick::gw {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

band::DataRate loRa(int64_t sf, int64_t bw) { return {band::LoRaModulation, sf, bw, 0}; }
band::DataRate fsk(int64_t bitRate) { return {band::FSKModulation, 0, 0, bitRate}; }

// Each expected value worked out by hand: symbols = 12.25 (preamble) + 8 +
// max(ceil((8*PL - 4*SF + 28 + 16*CRC) / (4*(SF - 2*DE))), 0) * (CR + 4),
// times 2^SF / BW; FSK (5 + 3 + 1 + PL + 2*CRC) * 8 bits over the bit rate.
TEST(Airtime, HandWorkedFrames) {
  struct Case {
    const char* name;
    band::DataRate rate;
    const char* codeRate;
    size_t size;
    bool crc;
    nanoseconds want;
  };
  const Case cases[] = {
      // 120/28 → 5 blocks: 45.25 symbols of 1.024 ms.
      {"SF7BW125 13 bytes", loRa(7, 125), "4/5", 13, true, microseconds(46'336)},
      // 88/28 → 4 blocks: 40.25 symbols; the CRC's 16 bits cost one block.
      {"SF7BW125 13 bytes no CRC", loRa(7, 125), "4/5", 13, false, microseconds(41'216)},
      // 5 blocks of 8 symbols: 60.25 symbols.
      {"SF7BW125 4/8", loRa(7, 125), "4/8", 13, true, microseconds(61'696)},
      // 2056/28 → 74 blocks: 390.25 symbols.
      {"SF7BW125 255 bytes", loRa(7, 125), "4/5", 255, true, microseconds(399'616)},
      // 168/36 → 5 blocks: 45.25 symbols of 4.096 ms.
      {"SF9BW125 20 bytes", loRa(9, 125), "4/5", 20, true, microseconds(185'344)},
      // As SF7BW125, with symbols of 0.512 ms.
      {"SF7BW250 13 bytes", loRa(7, 250), "4/5", 13, true, microseconds(23'168)},
      // 252/40 → 7 blocks: 55.25 symbols of 2.048 ms.
      {"SF10BW500 33 bytes no CRC", loRa(10, 500), "4/5", 33, false, microseconds(113'152)},
      // Low data rate: 160/36 → 5 blocks: 45.25 symbols of 16.384 ms.
      {"SF11BW125 20 bytes", loRa(11, 125), "4/5", 20, true, microseconds(741'376)},
      // No low data rate at 250 kHz: 160/44 → 4 blocks: 40.25 symbols of 8.192 ms.
      {"SF11BW250 20 bytes", loRa(11, 250), "4/5", 20, true, microseconds(329'728)},
      // 404/40 → 11 blocks: 75.25 symbols of 32.768 ms.
      {"SF12BW125 51 bytes", loRa(12, 125), "4/5", 51, true, microseconds(2'465'792)},
      // A join accept as a downlink without CRC: 116/40 → 3 blocks: 35.25 symbols.
      {"SF12BW125 17 bytes no CRC", loRa(12, 125), "4/5", 17, false, microseconds(1'155'072)},
      // -20 bits: no blocks at all, never fewer: 20.25 symbols.
      {"SF12BW125 empty no CRC", loRa(12, 125), "4/5", 0, false, microseconds(663'552)},
      // 24 bytes at 160 µs each.
      {"FSK 50 kbit/s 13 bytes", fsk(50'000), "", 13, true, microseconds(3'840)},
      {"FSK 50 kbit/s 13 bytes no CRC", fsk(50'000), "", 13, false, microseconds(3'520)},
      // 62 bytes at 160 µs; the coding rate is not read.
      {"FSK 50 kbit/s 51 bytes", fsk(50'000), "4/9", 51, true, microseconds(9'920)},
      // 24 bytes = 192 bits at 3 bit/s: 64 s exactly; at 7 bit/s 27.428571428... s.
      {"FSK 3 bit/s", fsk(3), "", 13, true, std::chrono::seconds(64)},
      {"FSK 7 bit/s rounds to nearest", fsk(7), "", 13, true, nanoseconds(27'428'571'429)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TimeOnAir(c.rate, c.codeRate, c.size, c.crc);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(Airtime, RefusesWhatNoRadioSends) {
  struct Case {
    const char* name;
    band::DataRate rate;
    const char* codeRate;
    size_t size;
    const Error& want;
  };
  const Case cases[] = {
      {"no modulation", {}, "4/5", 13, ErrAirtimeModulation},
      {"SF6", loRa(6, 125), "4/5", 13, ErrAirtimeSpreadFactor},
      {"SF13", loRa(13, 125), "4/5", 13, ErrAirtimeSpreadFactor},
      {"SF0", loRa(0, 125), "4/5", 13, ErrAirtimeSpreadFactor},
      {"BW0", loRa(7, 0), "4/5", 13, ErrAirtimeBandwidth},
      {"BW62", loRa(12, 62), "4/5", 13, ErrAirtimeBandwidth},
      {"BW1000", loRa(7, 1000), "4/5", 13, ErrAirtimeBandwidth},
      {"empty coding rate", loRa(7, 125), "", 13, ErrAirtimeCodeRate},
      {"4/4", loRa(7, 125), "4/4", 13, ErrAirtimeCodeRate},
      {"4/9", loRa(7, 125), "4/9", 13, ErrAirtimeCodeRate},
      {"OFF", loRa(7, 125), "OFF", 13, ErrAirtimeCodeRate},
      {"4/5 with a tail", loRa(7, 125), "4/5 ", 13, ErrAirtimeCodeRate},
      {"FSK at 0 bit/s", fsk(0), "", 13, ErrAirtimeBitRate},
      {"FSK at a negative rate", fsk(-50'000), "", 13, ErrAirtimeBitRate},
      {"256 bytes", loRa(7, 125), "4/5", 256, ErrAirtimePayload},
      {"256 bytes FSK", fsk(50'000), "", 256, ErrAirtimePayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TimeOnAir(c.rate, c.codeRate, c.size, true);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error(), c.want) << got.error().Text();
  }
}

TEST(Airtime, PacketRecordsCountWhatWasOnAir) {
  RXPacketBytes up;
  up.RXInfo.DataRate = loRa(7, 125);
  up.RXInfo.CodeRate = "4/5";
  up.RXInfo.Size = 200;  // the gateway's word; the bytes received count
  up.PHYPayload.assign(13, 0);
  struct Case {
    int64_t crcStatus;
    nanoseconds want;
  };
  // A failed CRC was on air as much as a good one; status 0 means none was.
  const Case cases[] = {
      {1, microseconds(46'336)}, {-1, microseconds(46'336)}, {0, microseconds(41'216)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crcStatus);
    up.RXInfo.CRCStatus = c.crcStatus;
    auto got = TimeOnAir(up);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count());
  }

  TXPacketBytes down;
  down.TXInfo.DataRate = loRa(12, 125);
  down.TXInfo.CodeRate = "4/5";
  down.PHYPayload.assign(17, 0);
  auto without = TimeOnAir(down, false);
  auto with = TimeOnAir(down, true);
  ASSERT_TRUE(without.has_value() && with.has_value());
  EXPECT_EQ(without->count(), nanoseconds(microseconds(1'155'072)).count());
  // 132/40 → 4 blocks: 40.25 symbols of 32.768 ms.
  EXPECT_EQ(with->count(), nanoseconds(microseconds(1'318'912)).count());
}

}  // namespace
}  // namespace ferrowick::gw
