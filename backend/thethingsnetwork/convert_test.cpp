#include "backend/thethingsnetwork/convert.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "backend/thethingsnetwork/data_rate_text.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;

// The conversions take the time as an argument, so a fixed instant gives the same results on each
// run.
const TimePoint kNow = TimePoint(1'700'000'000s);

// All eight bytes differ, so a swapped or lost byte shows up in the gateway id.
lorawan::EUI64 mac() {
  lorawan::EUI64 m;
  m.bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  return m;
}

// The baseline uplink: LoRa, received exactly at kNow, so its time is kept unless a test moves it.
// The timestamp of 4'000'000'000 is above 2'147'483'647, the largest signed 32-bit value, and
// would come out wrong if it passed through one.
gw::RXPacketBytes frame() {
  gw::RXPacketBytes f;
  f.PHYPayload = {0x40, 0x01, 0x02};
  auto& rx = f.RXInfo;
  rx.MAC = mac();
  rx.Time = kNow;
  rx.Timestamp = 4'000'000'000u;
  rx.Frequency = 868'100'000;
  rx.Channel = 2;
  rx.RFChain = 1;
  rx.CodeRate = "4/5";
  rx.RSSI = -57;
  rx.LoRaSNR = 7.5;
  // The order is modulation, spreading factor, bandwidth, bit rate; this one reads SF7BW125 as
  // text.
  rx.DataRate = {band::LoRaModulation, 7, 125, 0};
  return f;
}

TEST(ConvertRXPacket, Fields) {
  auto msg = convertRXPacket(frame(), kNow);
  EXPECT_EQ(msg.payload(), std::string("\x40\x01\x02", 3));
  const auto& lw = msg.protocol_metadata().lorawan();
  EXPECT_EQ(lw.modulation(), ::lorawan::LORA);
  EXPECT_EQ(lw.data_rate(), "SF7BW125");
  EXPECT_EQ(lw.bit_rate(), 0u);
  EXPECT_EQ(lw.coding_rate(), "4/5");
  // The conversion does not set the frame counter, so it keeps its protobuf default.
  EXPECT_EQ(lw.f_cnt(), 0u);
  const auto& gm = msg.gateway_metadata();
  EXPECT_EQ(gm.gateway_id(), "eui-0102030405060708");
  EXPECT_EQ(gm.timestamp(), 4'000'000'000u);
  EXPECT_EQ(gm.time(), kNow.time_since_epoch().count());
  EXPECT_EQ(gm.rf_chain(), 1u);
  EXPECT_EQ(gm.channel(), 2u);
  EXPECT_EQ(gm.frequency(), 868'100'000u);
  EXPECT_FLOAT_EQ(gm.rssi(), -57.0f);
  EXPECT_FLOAT_EQ(gm.snr(), 7.5f);
  EXPECT_FALSE(gm.has_gps());
}

// Exactly one of text and bit rate is filled for the two known modulations. The "none" row carries
// 7, 125 and a bit rate of 100 to show that none of them leaks into the message.
TEST(ConvertRXPacket, Modulation) {
  struct Case {
    const char* name;
    band::DataRate dr;
    ::lorawan::Modulation mod;
    const char* text;
    uint32_t bitRate;
  } cases[] = {
      {"lora", {band::LoRaModulation, 12, 500, 0}, ::lorawan::LORA, "SF12BW500", 0},
      {"fsk", {band::FSKModulation, 0, 0, 50000}, ::lorawan::FSK, "", 50000},
      {"none", {band::Modulation::None, 7, 125, 100}, ::lorawan::LORA, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = frame();
    f.RXInfo.DataRate = c.dr;
    // Has to be a copy: the converted message is a temporary that ends with this statement, and a
    // reference into it would dangle.
    auto lw = convertRXPacket(f, kNow).protocol_metadata().lorawan();
    EXPECT_EQ(lw.modulation(), c.mod);
    EXPECT_EQ(lw.data_rate(), c.text);
    EXPECT_EQ(lw.bit_rate(), c.bitRate);
  }
}

// The limit is inclusive and the same on both sides: 60 s is kept and 61 s is sent as 0, whether
// before or after kNow.
TEST(ConvertRXPacket, ReceptionTimeWithinAMinute) {
  struct Case {
    const char* name;
    gw::Time time;
    bool kept;
  } cases[] = {
      {"now", kNow, true},
      {"60 s before", kNow - 60s, true},
      {"60 s after", kNow + 60s, true},
      {"61 s before", kNow - 61s, false},
      {"61 s after", kNow + 61s, false},
      {"zero time", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = frame();
    f.RXInfo.Time = c.time;
    // The time is dereferenced only for kept rows, because the "zero time" row holds no value.
    int64_t want = c.kept ? c.time->time_since_epoch().count() : 0;
    EXPECT_EQ(convertRXPacket(f, kNow).gateway_metadata().time(), want);
  }
}

// The gateway's ID is its EUI's own text after "eui-", whatever its digits,
// also when a message is refilled over a longer or different ID.
TEST(ConvertRXPacket, GatewayIDIsTheEUIText) {
  router::UplinkMessage reused;
  reused.mutable_gateway_metadata()->set_gateway_id(std::string(40, 'x'));
  for (const std::array<uint8_t, 8>& b : std::vector<std::array<uint8_t, 8>>{
           {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
           {0xFF, 0xFE, 0xDC, 0xBA, 0x9A, 0x0F, 0xF0, 0x10},
           {0xb8, 0x27, 0xeb, 0x00, 0x00, 0x01, 0xa2, 0x3c}}) {
    auto f = frame();
    f.RXInfo.MAC.bytes = b;
    SCOPED_TRACE(f.RXInfo.MAC.String());
    convertRXPacketInto(f, kNow, reused);
    EXPECT_EQ(reused.gateway_metadata().gateway_id(), "eui-" + f.RXInfo.MAC.String());
  }
}

// A message refilled frame after frame must carry nothing of the frames
// before: each fill is compared, byte for byte, with a fresh conversion.
TEST(ConvertRXPacket, RefilledMessageEqualsAFreshOne) {
  // The order of the frames is the point, as each leaves something the next must remove. The
  // 200-byte payload shrinks to 3 bytes, the FSK frame must drop the LoRa text, the frame without
  // a time must drop both the bit rate and the time before it, and the one without a modulation
  // must drop the data rate text again.
  std::vector<gw::RXPacketBytes> frames;
  auto add = [&](auto change) {
    auto f = frame();
    change(f);
    frames.push_back(f);
  };
  add([](gw::RXPacketBytes& f) { f.PHYPayload.assign(200, 0xAB); });
  add([](gw::RXPacketBytes& f) { f.RXInfo.DataRate = {band::FSKModulation, 0, 0, 50000}; });
  add([](gw::RXPacketBytes& f) { f.RXInfo.Time = std::nullopt; });
  add([](gw::RXPacketBytes& f) { f.RXInfo.DataRate = {band::Modulation::None, 7, 125, 0}; });
  // A one-byte payload, an empty coding rate and another MAC: the strings must be replaced, not
  // appended to or left as they were.
  add([](gw::RXPacketBytes& f) {
    f.PHYPayload = {0x80};
    f.RXInfo.CodeRate = "";
    f.RXInfo.MAC.bytes = {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA, 0xF9, 0xF8};
  });
  // The unchanged baseline comes last, to show that a message returns to normal after the odd
  // frames.
  add([](gw::RXPacketBytes&) {});
  // Declared outside the loop so that each pass starts with the previous frame's content.
  router::UplinkMessage reused;
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    convertRXPacketInto(frames[i], kNow, reused);
    EXPECT_EQ(reused.SerializeAsString(), convertRXPacket(frames[i], kNow).SerializeAsString());
  }
}

// The baseline statistics record. The four packet counts differ, so a mix-up between them is seen,
// and the altitude of -12.9 tells truncation, which gives -12, from rounding down, which would
// give -13.
gw::GatewayStatsPacket stats() {
  gw::GatewayStatsPacket s;
  s.MAC = mac();
  s.Time = kNow;
  s.Latitude = 52.5;
  s.Longitude = 13.25;
  s.Altitude = -12.9;
  s.RXPacketsReceived = 10;
  s.RXPacketsReceivedOK = 7;
  s.TXPacketsReceived = 4;
  s.TXPacketsEmitted = 3;
  s.Platform = "IMST";
  s.ContactEmail = "op@example.org";
  s.Description = "roof";
  s.IP = {"10.0.0.1", "fe80::1"};
  return s;
}

TEST(ConvertStatsPacket, Fields) {
  // convertStatsPacket writes none of these three fields, so they can reach the result only
  // through the copy of the template.
  gateway::Status tmpl;
  tmpl.set_bridge("ferrowick");
  tmpl.set_region("EU_863_870");
  tmpl.set_rtt(25);
  auto st = convertStatsPacket(tmpl, stats());
  EXPECT_EQ(st.bridge(), "ferrowick");
  EXPECT_EQ(st.region(), "EU_863_870");
  EXPECT_EQ(st.rtt(), 25u);
  EXPECT_EQ(st.time(), kNow.time_since_epoch().count());
  EXPECT_EQ(st.timestamp(), 0u);
  EXPECT_EQ(st.rx_in(), 10u);
  EXPECT_EQ(st.rx_ok(), 7u);
  EXPECT_EQ(st.tx_in(), 4u);
  EXPECT_EQ(st.tx_ok(), 3u);
  EXPECT_EQ(st.platform(), "IMST");
  EXPECT_EQ(st.contact_email(), "op@example.org");
  EXPECT_EQ(st.description(), "roof");
  ASSERT_EQ(st.ip_size(), 2);
  EXPECT_EQ(st.ip(0), "10.0.0.1");
  EXPECT_EQ(st.ip(1), "fe80::1");
  ASSERT_TRUE(st.has_gps());
  EXPECT_FLOAT_EQ(st.gps().latitude(), 52.5f);
  EXPECT_FLOAT_EQ(st.gps().longitude(), 13.25f);
  EXPECT_EQ(st.gps().altitude(), -12);  // truncated toward zero
  EXPECT_EQ(st.gps().time(), 0);
  EXPECT_TRUE(st.router().empty());
  // The template itself is not changed.
  EXPECT_EQ(tmpl.rx_in(), 0u);
}

// Altitude alone is enough for a gps, and the longitude of -0.1 shows that the test is for
// nonzero, not for positive.
TEST(ConvertStatsPacket, GPSOnlyWhenAnyCoordinateIsSet) {
  struct Case {
    double lat, lng, alt;
    bool gps;
  } cases[] = {{0, 0, 0, false}, {0, 0, 1, true}, {0.1, 0, 0, true}, {0, -0.1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << "," << c.lng << "," << c.alt);
    auto s = stats();
    s.Latitude = c.lat;
    s.Longitude = c.lng;
    s.Altitude = c.alt;
    EXPECT_EQ(convertStatsPacket({}, s).has_gps(), c.gps);
  }
}

// Runs the two status steps in their real order. The account's values differ from those in
// stats(), so the result tells which source won: latitude 48.1 and altitude 520 come from the
// account, 52.5 and -12 from the gateway.
TEST(CompleteStatus, FromAccountSettings) {
  AccountGateway full;
  full.Location = AccountGateway::Position{48.1, 11.6};
  full.Altitude = 520.7;
  full.Brand = "Kerlink";
  full.Model = "iBTS";
  full.Description = "tower";
  AccountGateway modelOnly;
  modelOnly.Model = "iBTS";
  AccountGateway brandOnly;
  brandOnly.Brand = "Kerlink";

  struct Case {
    const char* name;
    bool gatewayHasGPS;
    std::string platform, description;
    AccountGateway settings;
    bool wantGPS;
    // The expected latitude and altitude are compared only where wantGPS is true; in the other
    // rows they are filler.
    float wantLat;
    int32_t wantAlt;
    std::string wantPlatform, wantDescription;
  } cases[] = {
      {"everything from the account", false, "", "", full, true, 48.1f, 520, "Kerlink iBTS", "tower"},
      {"gateway values win", true, "IMST", "roof", full, true, 52.5f, -12, "IMST", "roof"},
      {"model alone begins with a blank", false, "", "", modelOnly, false, 0, 0, " iBTS", ""},
      {"brand alone", false, "", "", brandOnly, false, 0, 0, "Kerlink", ""},
      {"nothing known", false, "", "", {}, false, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stats();
    // All three must be zero, since one remaining value would make convertStatsPacket create a gps
    // and the account's location would then be passed over.
    if (!c.gatewayHasGPS) s.Latitude = s.Longitude = s.Altitude = 0;
    s.Platform = c.platform;
    s.Description = c.description;
    auto st = convertStatsPacket({}, s);
    completeStatusFromSettings(st, c.settings);
    ASSERT_EQ(st.has_gps(), c.wantGPS);
    if (c.wantGPS) {
      EXPECT_FLOAT_EQ(st.gps().latitude(), c.wantLat);
      EXPECT_EQ(st.gps().altitude(), c.wantAlt);
    }
    EXPECT_EQ(st.platform(), c.wantPlatform);
    EXPECT_EQ(st.description(), c.wantDescription);
  }
}

// A downlink that passes the checks as long as the data rate text is valid for its modulation. It
// carries both a data rate text and a bit rate, so the tests can show that the modulation decides
// which one is read.
router::DownlinkMessage downlink(::lorawan::Modulation mod, const std::string& dr) {
  router::DownlinkMessage m;
  m.set_payload(std::string("\x60\x01", 2));
  auto* lw = m.mutable_protocol_configuration()->mutable_lorawan();
  lw->set_modulation(mod);
  lw->set_data_rate(dr);
  lw->set_bit_rate(50000);
  lw->set_coding_rate("4/5");
  lw->set_f_cnt(9);
  auto* gc = m.mutable_gateway_configuration();
  gc->set_timestamp(2'000'000);
  gc->set_rf_chain(1);
  gc->set_frequency(869'525'000);
  gc->set_power(27);
  gc->set_polarization_inversion(true);
  gc->set_frequency_deviation(25000);
  return m;
}

TEST(NewTXPacketFromDownlink, Fields) {
  auto conv = newTXPacketFromDownlink(mac(), downlink(::lorawan::LORA, "SF9BW125"));
  // Stops the test here on a problem, because the next line dereferences the packet, which is then
  // empty.
  ASSERT_EQ(conv.problem, DownlinkProblem::None);
  const auto& tx = *conv.packet;
  EXPECT_EQ(tx.TXInfo.MAC, mac());
  EXPECT_FALSE(tx.TXInfo.Immediately);
  EXPECT_EQ(tx.TXInfo.Timestamp, 2'000'000u);
  EXPECT_EQ(tx.TXInfo.Frequency, 869'525'000);
  EXPECT_EQ(tx.TXInfo.Power, 27);
  EXPECT_EQ(tx.TXInfo.CodeRate, "4/5");
  EXPECT_EQ(tx.TXInfo.DataRate, (band::DataRate{band::LoRaModulation, 9, 125, 0}));
  EXPECT_FALSE(tx.TXInfo.IPol.has_value());  // polarization_inversion is not used
  EXPECT_EQ(tx.PHYPayload, (std::vector<uint8_t>{0x60, 0x01}));
}

TEST(NewTXPacketFromDownlink, DataRatesAndProblems) {
  router::DownlinkMessage noLoRa = downlink(::lorawan::LORA, "SF7BW125");
  noLoRa.clear_protocol_configuration();
  router::DownlinkMessage noGateway = downlink(::lorawan::LORA, "SF7BW125");
  noGateway.clear_gateway_configuration();
  auto with = [](auto change) {
    router::DownlinkMessage m = downlink(::lorawan::LORA, "SF7BW125");
    change(m);
    return m;
  };
  auto payload = [&](size_t n) { return with([n](auto& m) { m.set_payload(std::string(n, 'x')); }); };
  auto power = [&](int32_t p) {
    return with([p](auto& m) { m.mutable_gateway_configuration()->set_power(p); });
  };
  struct Case {
    const char* name;
    router::DownlinkMessage msg;
    DownlinkProblem problem;
    band::DataRate dr;
  } cases[] = {
      {"fsk", downlink(::lorawan::FSK, "SF7BW125"), DownlinkProblem::None,
       {band::FSKModulation, 0, 0, 50000}},
      {"other modulation", downlink(static_cast<::lorawan::Modulation>(7), ""),
       DownlinkProblem::None, {}},
      {"invalid lora rate", downlink(::lorawan::LORA, "SF6BW125"),
       DownlinkProblem::InvalidDataRate, {}},
      {"not lorawan", noLoRa, DownlinkProblem::NotLoRaWAN, {}},
      {"no gateway configuration", noGateway, DownlinkProblem::NoGatewayConfiguration, {}},
      // What cannot be sent as asked is refused, not sent otherwise.
      {"255-byte payload", payload(255), DownlinkProblem::None, {band::LoRaModulation, 7, 125, 0}},
      {"256-byte payload", payload(256), DownlinkProblem::PayloadTooLong, {}},
      {"300-byte payload", payload(300), DownlinkProblem::PayloadTooLong, {}},
      {"power 0", power(0), DownlinkProblem::None, {band::LoRaModulation, 7, 125, 0}},
      // Negative powers are real; the forwarder reads one signed byte.
      {"power 127", power(127), DownlinkProblem::None, {band::LoRaModulation, 7, 125, 0}},
      {"power -3", power(-3), DownlinkProblem::None, {band::LoRaModulation, 7, 125, 0}},
      {"power -128", power(-128), DownlinkProblem::None, {band::LoRaModulation, 7, 125, 0}},
      {"power 128", power(128), DownlinkProblem::InvalidPower, {}},
      {"power 200", power(200), DownlinkProblem::InvalidPower, {}},
      {"power -129", power(-129), DownlinkProblem::InvalidPower, {}},
      {"frequency 0", with([](auto& m) { m.mutable_gateway_configuration()->set_frequency(0); }),
       DownlinkProblem::ZeroFrequency, {}},
      {"data rate with trailing text", downlink(::lorawan::LORA, "SF7BW125xx"),
       DownlinkProblem::InvalidDataRate, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conv = newTXPacketFromDownlink(mac(), c.msg);
    EXPECT_EQ(conv.problem, c.problem);
    EXPECT_EQ(conv.packet.has_value(), c.problem == DownlinkProblem::None);
    if (conv.packet) {
      EXPECT_EQ(conv.packet->TXInfo.DataRate, c.dr);
    }
  }
}

// Spreading factors 7 and 12 are accepted while 6 and 13, one step outside, are not. Bandwidth
// 124, lower case, a missing bandwidth and extra text on either end are refused as well.
TEST(ParseDataRate, Texts) {
  struct Case {
    const char* text;
    int64_t sf, bw;  // 0: invalid
  } cases[] = {
      {"SF7BW125", 7, 125}, {"SF12BW500", 12, 500}, {"SF10BW250", 10, 250},
      {"xxSF8BW125yy", 0, 0},  // the whole text must match
      {"SF7BW125xx", 0, 0},
      {"SF6BW125", 0, 0},        {"SF13BW125", 0, 0}, {"SF7BW124", 0, 0},
      {"sf7bw125", 0, 0},        {"", 0, 0},          {"SF7", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dr = ParseDataRate(c.text);
    // No valid row has a spreading factor of 0, so it can mark the rejected ones.
    if (c.sf == 0) {
      ASSERT_FALSE(dr.has_value());
      EXPECT_EQ(dr.error(), ErrInvalidDataRate);
      // The wording is pinned along with the error value, so changing the text fails here.
      EXPECT_EQ(dr.error().Text(), "ttn/core: Invalid DataRate");
    } else {
      ASSERT_TRUE(dr.has_value());
      // The whole struct is compared, so a parsed rate must also be marked LoRa and have a bit
      // rate of 0.
      EXPECT_EQ(*dr, (band::DataRate{band::LoRaModulation, c.sf, c.bw, 0}));
    }
  }
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
