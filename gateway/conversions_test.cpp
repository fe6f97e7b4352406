#include "gateway/conversions.h"
#include "tests/support/fake_clock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace ferrowick::gateway {
namespace {

// Builds a socket address from a numeric literal; inet_pton resolves no names. The length must
// match the chosen family, since it tells how much of the storage is in use.
UDPAddr addr(const char* ip, uint16_t port) {
  UDPAddr a;
  if (std::strchr(ip, ':')) {
    auto& s = reinterpret_cast<sockaddr_in6&>(a.storage);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &s.sin6_addr);
    a.length = sizeof s;
  } else {
    auto& s = reinterpret_cast<sockaddr_in&>(a.storage);
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    inet_pton(AF_INET, ip, &s.sin_addr);
    a.length = sizeof s;
  }
  return a;
}

// A link-local address on interface 1 (loopback).
UDPAddr scoped(const char* ip, uint16_t port) {
  UDPAddr a = addr(ip, port);
  // The cast holds only because addr has already filled the IPv6 form, so ip must contain a colon.
  reinterpret_cast<sockaddr_in6&>(a.storage).sin6_scope_id = 1;
  return a;
}

TEST(DataRate, FromDatR) {
  // The gateway's texts, not a DatR: g++ 12's optimiser mistakes a table of
  // records holding strings for uninitialised memory.
  struct Case {
    const char* lora;
    uint32_t fsk;
    band::DataRate want;
    // Empty means the conversion must succeed and want is compared; otherwise only the error text
    // is, and want is ignored.
    std::string err;
  };
  const std::string empty = "gateway: could not convert DatR to DataRate, DatR is empty / modulation unknown";
  const Case cases[] = {
      {"SF7BW125", 0, {band::LoRaModulation, 7, 125, 0}, ""},
      {"SF12BW500", 0, {band::LoRaModulation, 12, 500, 0}, ""},
      {"xSF9BW125y", 0, {band::LoRaModulation, 9, 125, 0}, ""},   // unanchored
      {"SFxSF8BW250", 0, {band::LoRaModulation, 8, 250, 0}, ""},  // leftmost complete match
      {"SF7", 0, {}, "gateway: could not parse LoRa data rate"},
      {"SF7BW", 0, {}, "gateway: could not parse LoRa data rate"},
      {"sf7bw125", 0, {}, "gateway: could not parse LoRa data rate"},
      {"SF99999999999999999999BW125", 0, {},
       "gateway: could not convert spread factor to int: parsing \"99999999999999999999\": value out of range"},
      {"SF7BW99999999999999999999", 0, {},
       "gateway: could not convert bandwith to int: parsing \"99999999999999999999\": value out of range"},
      {"", 50000, {band::FSKModulation, 0, 0, 50000}, ""},
      {"", 0, {}, empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lora) + "/" + std::to_string(c.fsk));
    auto got = newDataRateFromDatR(DatR{c.lora, c.fsk});
    if (c.err.empty()) {
      // The fatal form stops the test before the next line dereferences a result that holds an
      // error.
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(DataRate, ToDatR) {
  EXPECT_EQ(newDatRfromDataRate({band::LoRaModulation, 12, 125, 0}).LoRa, "SF12BW125");
  EXPECT_EQ(newDatRfromDataRate({band::FSKModulation, 0, 0, 50000}).FSK, 50000u);
  // Spread factor and bandwidth are filled in as well, to show that they are dropped and only the
  // bit rate of 300 gets through.
  DatR odd = newDatRfromDataRate({band::Modulation::None, 7, 125, 300});  // neither
  EXPECT_EQ(odd.LoRa, "");
  EXPECT_EQ(odd.FSK, 300u);
}

TEST(RXPacket, FromRXPK) {
  lorawan::EUI64 mac{{1, 2, 3, 4, 5, 6, 7, 8}};
  RXPK r;
  r.Tmst = 123;
  // This is 868099999.9999 Hz, so truncation must give 868099999 where rounding would give
  // 868100000.
  r.Freq = 868.0999999999;
  r.Chan = 7;
  r.RFCh = 1;
  r.Stat = -1;
  r.CodR = "4/5";
  r.RSSI = -120;
  r.LSNR = -2.5;
  r.Size = 99;  // carried as reported, not as decoded
  r.DatR.LoRa = "SF7BW125";
  // Four base64 characters for the three bytes 1, 2, 3, which makes the reported size of 99
  // clearly different.
  r.Data = "AQID";
  auto p = newRXPacketFromRXPK(mac, r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PHYPayload, (std::vector<uint8_t>{1, 2, 3}));
  const gw::RXInfo& i = p->RXInfo;
  EXPECT_EQ(i.MAC, mac);
  EXPECT_FALSE(i.Time.has_value());
  EXPECT_EQ(i.Timestamp, 123u);
  EXPECT_EQ(i.Frequency, 868099999);
  EXPECT_EQ(i.Channel, 7);
  EXPECT_EQ(i.RFChain, 1);
  EXPECT_EQ(i.CRCStatus, -1);
  EXPECT_EQ(i.CodeRate, "4/5");
  EXPECT_EQ(i.RSSI, -120);
  EXPECT_EQ(i.LoRaSNR, -2.5);
  EXPECT_EQ(i.Size, 99);
  EXPECT_EQ(i.DataRate, (band::DataRate{band::LoRaModulation, 7, 125, 0}));

  // The counterpart to the truncation case: an ordinary channel frequency must not lose a hertz in
  // the multiplication.
  r.Freq = 868.1;
  EXPECT_EQ(newRXPacketFromRXPK(mac, r)->RXInfo.Frequency, 868100000);
  // One value far too large, one negative, and one just past the limit: 9.3e12 MHz is 9.3e18 Hz,
  // while 2^63 is about 9.22e18.
  for (double f : {1e300, -1.0, 9.3e12}) {
    RXPK far = r;
    far.Freq = f;
    EXPECT_EQ(newRXPacketFromRXPK(mac, far).error().Text(), "gateway: rxpk frequency out of range") << f;
  }

  RXPK noRate = r;
  // The payload is still valid here, so the data rate alone causes the failure. The expected text
  // shows the inner error wrapped by the outer one.
  noRate.DatR = {};
  EXPECT_EQ(newRXPacketFromRXPK(mac, noRate).error().Text(),
            "gateway: could not get DataRate from DatR: gateway: could not convert DatR to DataRate, DatR is "
            "empty / modulation unknown");
  RXPK unpadded = r;
  // The last group is one character short, and the reported offset 3 is where the input ends.
  unpadded.Data = "AQI";
  EXPECT_EQ(newRXPacketFromRXPK(mac, unpadded).error().Text(),
            "gateway: could not base64 decode data: illegal base64 data at input byte 3");
}

TEST(TXPK, FromTXPacket) {
  struct Case {
    const char* name;
    band::DataRate rate;
    std::optional<bool> ipol;
    bool wantIPol;
    uint16_t wantFDev;
  };
  const Case cases[] = {
      {"lora default", {band::LoRaModulation, 12, 125, 0}, std::nullopt, true, 0},
      {"lora set false", {band::LoRaModulation, 12, 125, 0}, false, false, 0},
      {"fsk default", {band::FSKModulation, 0, 0, 50000}, std::nullopt, false, 25000},
      {"fsk odd rate", {band::FSKModulation, 0, 0, 50001}, true, true, 25000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw::TXPacketBytes p;
    p.TXInfo.Frequency = 869525000;
    p.TXInfo.CodeRate = "4/5";
    p.TXInfo.DataRate = c.rate;
    p.TXInfo.IPol = c.ipol;
    auto t = newTXPKFromTXPacket(p);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->IPol, c.wantIPol);
    EXPECT_EQ(t->FDev, c.wantFDev);
    EXPECT_EQ(t->Modu, band::ModulationText(c.rate.Modulation));
  }

  gw::TXPacketBytes p;
  p.TXInfo.Immediately = true;
  p.TXInfo.Timestamp = 5;
  p.TXInfo.Frequency = 869525000;
  p.TXInfo.Power = -3;
  p.TXInfo.CodeRate = "4/5";
  p.TXInfo.DataRate = {band::LoRaModulation, 9, 125, 0};
  p.PHYPayload.assign(23, 0xAB);
  auto t = newTXPKFromTXPacket(p);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->Imme);
  EXPECT_EQ(t->Tmst, 5u);
  EXPECT_FALSE(t->Time.has_value());
  EXPECT_EQ(t->Freq, 869.525);
  EXPECT_EQ(t->RFCh, 0);
  EXPECT_EQ(t->Powe, -3) << "negative powers are real";
  EXPECT_EQ(t->DatR.LoRa, "SF9BW125");
  EXPECT_EQ(t->CodR, "4/5");
  EXPECT_EQ(t->Prea, 0);
  EXPECT_FALSE(t->NCRC);
  EXPECT_EQ(t->Size, 23);
  EXPECT_EQ(t->Data, "q6urq6urq6urq6urq6urq6urq6urq6s=");
}

// A downlink the forwarder would drop without a TX_ACK, or send as
// something else, is refused; its time is written whenever it needs one.
TEST(TXPK, RefusesWhatAForwarderDropsAndKeepsTimeZero) {
  auto base = [] {
    gw::TXPacketBytes p;
    p.TXInfo.Frequency = 869525000;
    p.TXInfo.CodeRate = "4/5";
    p.TXInfo.Power = 14;
    p.TXInfo.DataRate = {band::LoRaModulation, 9, 125, 0};
    p.PHYPayload = {1};
    return p;
  };
  struct Row {
    const char* name;
    void (*change)(gw::TXPacketBytes&);
    const Error* refused;  // nullptr: sent
  } rows[] = {
      {"plain", [](gw::TXPacketBytes&) {}, nullptr},
      {"unknown modulation", [](gw::TXPacketBytes& p) { p.TXInfo.DataRate.Modulation = band::Modulation(7); },
       &errTXModulation},
      {"FSK at 0 bit/s", [](gw::TXPacketBytes& p) { p.TXInfo.DataRate = {band::FSKModulation, 0, 0, 0}; },
       &errTXBitRate},
      {"FSK with a rate", [](gw::TXPacketBytes& p) { p.TXInfo.DataRate = {band::FSKModulation, 0, 0, 50000}; },
       nullptr},
      {"no coding rate", [](gw::TXPacketBytes& p) { p.TXInfo.CodeRate.clear(); }, &errTXCodeRate},
      {"coding rate 9/9", [](gw::TXPacketBytes& p) { p.TXInfo.CodeRate = "9/9"; }, &errTXCodeRate},
      {"coding rate 4/8", [](gw::TXPacketBytes& p) { p.TXInfo.CodeRate = "4/8"; }, nullptr},
      {"frequency of no radio", [](gw::TXPacketBytes& p) { p.TXInfo.Frequency = 99'999'999'999'999; },
       &errTXFrequency},
      {"frequency 0", [](gw::TXPacketBytes& p) { p.TXInfo.Frequency = 0; }, &errTXFrequency},
      {"lowest frequency", [](gw::TXPacketBytes& p) { p.TXInfo.Frequency = 137'000'000; }, nullptr},
      {"highest frequency", [](gw::TXPacketBytes& p) { p.TXInfo.Frequency = 1'020'000'000; }, nullptr},
      {"power 200", [](gw::TXPacketBytes& p) { p.TXInfo.Power = 200; }, &errTXPower},
      {"power 127", [](gw::TXPacketBytes& p) { p.TXInfo.Power = 127; }, nullptr},
      {"power -128", [](gw::TXPacketBytes& p) { p.TXInfo.Power = -128; }, nullptr},
      {"power -129", [](gw::TXPacketBytes& p) { p.TXInfo.Power = -129; }, &errTXPower},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gw::TXPacketBytes p = base();
    row.change(p);
    auto t = newTXPKFromTXPacket(p);
    if (row.refused) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), *row.refused);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Powe, static_cast<int8_t>(p.TXInfo.Power));
  }

  struct Time {
    bool immediately;
    uint32_t timestamp;
    const char* json;  // the start of the txpk written
  } times[] = {
      {false, 0, R"({"txpk":{"imme":false,"tmst":0,"freq")"},
      {false, 7, R"({"txpk":{"imme":false,"tmst":7,"freq")"},
      {true, 0, R"({"txpk":{"imme":true,"freq")"},
  };
  for (const Time& c : times) {
    SCOPED_TRACE(c.json);
    gw::TXPacketBytes p = base();
    p.TXInfo.Immediately = c.immediately;
    p.TXInfo.Timestamp = c.timestamp;
    auto t = newTXPKFromTXPacket(p);
    ASSERT_TRUE(t);
    auto json = PullRespPayload{*t}.MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_EQ(json->substr(0, std::string_view(c.json).size()), c.json);
  }
}

TEST(Stats, IPListOrderAndDedup) {
  FakeClock clock;
  Registry reg(clock, nullptr, nullptr);
  lorawan::EUI64 known{{1}}, samePlace{{2}}, unknown{{3}};
  ASSERT_FALSE(reg.set(known, {addr("10.0.0.2", 1700), clock.Monotonic(), 2}));
  ASSERT_FALSE(reg.set(samePlace, {addr("10.0.0.1", 1701), clock.Monotonic(), 2}));
  Stat s;
  s.Alti = 12;
  s.RXNb = 5;
  s.RXOK = 4;
  s.RXFW = 3;
  s.DWNb = 7;
  s.TXNb = 6;
  s.Pfrm = "pf";
  s.Mail = "op@example.org";
  s.Desc = "roof";
  s.Lati = 1.5;
  s.Long = -2.5;

  struct Case {
    const char* name;
    lorawan::EUI64 mac;
    UDPAddr from;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"pull from elsewhere", known, addr("10.0.0.1", 5000), {"10.0.0.1", "10.0.0.2"}},
      {"pull from same ip", samePlace, addr("10.0.0.1", 5000), {"10.0.0.1"}},
      {"not registered", unknown, addr("10.0.0.1", 5000), {"10.0.0.1"}},
      {"ipv6 and mapped", unknown, addr("::ffff:10.0.0.9", 1), {"10.0.0.9"}},
      {"ipv6", unknown, addr("2001:db8:0:0:0:0:0:1", 1), {"2001:db8::1"}},
      {"link-local without its zone", unknown, scoped("fe80::1", 1), {"fe80::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gw::GatewayStatsPacket p = newGatewayStatsPacketFromStat(c.mac, s, c.from, reg);
    EXPECT_EQ(p.IP, c.want);
    EXPECT_EQ(p.MAC, c.mac);
    EXPECT_EQ(p.Altitude, 12.0);
    EXPECT_EQ(p.RXPacketsReceived, 5);
    EXPECT_EQ(p.RXPacketsReceivedOK, 4);
    EXPECT_EQ(p.TXPacketsReceived, 7);
    EXPECT_EQ(p.TXPacketsEmitted, 6);
    EXPECT_EQ(p.Latitude, 1.5);
    EXPECT_EQ(p.Longitude, -2.5);
    EXPECT_FALSE(p.Time.has_value());
    EXPECT_EQ(p.Platform, "pf");
    EXPECT_EQ(p.ContactEmail, "op@example.org");
    EXPECT_EQ(p.Description, "roof");
  }

  gw::GatewayStatsPacket p = newGatewayStatsPacketFromStat(unknown, s, addr("10.0.0.1", 1), reg);
  addIPToGatewayStatsPacket(p, addr("10.0.0.3", 2));
  addIPToGatewayStatsPacket(p, addr("10.0.0.1", 3));
  EXPECT_EQ(p.IP, (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
}

TEST(UDPAddr, Text) {
  EXPECT_EQ(addr("127.0.0.1", 1700).String(), "127.0.0.1:1700");
  EXPECT_EQ(addr("::1", 1700).String(), "[::1]:1700");
  // An IPv4-mapped address prints as plain IPv4, without the brackets an IPv6 address gets.
  EXPECT_EQ(addr("::ffff:192.0.2.1", 9).String(), "192.0.2.1:9");
}

}  // namespace
}  // namespace ferrowick::gateway
