/*
 * Drives the activity table with a fake clock that the tests advance, and checks what View, Views
 * and Size report. Four tests call the table directly, for time windows, idle sweeping, the bound
 * on status texts and concurrent updates. The last one sends datagrams through a real Handler, so
 * that parsing, admission and the table are checked together. Each test declares the clock and the
 * counters before the table, which keeps references to both and so must be destroyed first.
 */
#include "gateway/activity.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/log.h"
#include "tests/support/test_lines.h"
#include "gateway/datagram.h"
#include "gateway/handler.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::gateway {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using Bytes = std::vector<uint8_t>;

// The result is dereferenced unchecked, so pass only an address that resolves.
UDPAddr v4(const char* ip, uint16_t port) { return *ResolveUDPAddr(std::string(ip) + ":" + std::to_string(port), false); }
lorawan::EUI64 eui(uint8_t n) { return {{0xAA, 0, 0, 0, 0, 0, 0, n}}; }

// SF7BW125 4/5 with CRC: 46.336 ms for 13 bytes.
gw::RXPacketBytes frame13() {
  // At SF7 and 125 kHz a symbol lasts 1.024 ms. The preamble takes 12.25 symbols and 13 bytes at
  // 4/5 with CRC take 33, so 45.25 * 1.024 = 46.336 ms. A change to any of these fields changes
  // the times the tests expect.
  gw::RXPacketBytes f;
  f.RXInfo.DataRate = {band::LoRaModulation, 7, 125, 0};
  f.RXInfo.CodeRate = "4/5";
  f.RXInfo.CRCStatus = 1;
  f.PHYPayload.assign(13, 0);
  return f;
}

int64_t ns(nanoseconds d) { return d.count(); }

TEST(Activity, AirtimeOverTheLastMinuteHourAndInTotal) {
  FakeClock clock;
  Counters counters;
  Activity a(clock, counters);
  // Buckets are whole minutes (and 5 s) of the monotonic clock: start on one.
  clock.Advance(1min - clock.Monotonic().time_since_epoch() % 1min);
  const UDPAddr from = v4("127.0.0.1", 1700);
  const std::vector<gw::RXPacketBytes> two = {frame13(), frame13()};
  // Two frames go in at second 0 of a whole minute and the third at second 30, so all three share
  // one minute bucket but not one 5 s bucket.
  a.PushData(eui(1), from, 2, two, {}, nullptr);
  clock.Advance(30s);
  a.PushData(eui(1), from, 2, std::span(two).first(1), {}, nullptr);
  a.DownlinkSent(eui(1), microseconds(2'465'792));
  a.DownlinkSent(eui(1), std::nullopt);  // a rate whose time is unknown: counted, no airtime

  struct Step {
    Duration advance;
    int64_t upMinute, upHour, downMinute, downHour;
    std::vector<uint32_t> lastMinutes;  // of the per-minute uplinks, newest last
  };
  const int64_t f = ns(microseconds(46'336)), d = ns(microseconds(2'465'792));
  // The advances add up: the views are taken 30 s, 65 s, 125 s and 3725 s after the start. At 65 s
  // the current 5 s bucket is number 13 and the window covers 2 to 13, so the frames in bucket 0
  // are out and the one in bucket 6 is still in.
  const Step steps[] = {
      {0s, 3 * f, 3 * f, d, d, {3}},
      // The first two frames are beyond the minute; their minute is still in the hour.
      {35s, f, 3 * f, d, d, {3, 0}},
      {60s, 0, 3 * f, 0, d, {3, 0, 0}},
      // An hour after the last: nothing in either window.
      {60min, 0, 0, 0, 0, {0, 0, 0}},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(clock.Monotonic().time_since_epoch()).count());
    auto v = a.View(eui(1));
    ASSERT_TRUE(v);
    EXPECT_EQ(ns(v->UplinkAirtime.LastMinute), s.upMinute);
    EXPECT_EQ(ns(v->UplinkAirtime.LastHour), s.upHour);
    EXPECT_EQ(ns(v->UplinkAirtime.Total), 3 * f);
    EXPECT_EQ(ns(v->DownlinkAirtime.LastMinute), s.downMinute);
    EXPECT_EQ(ns(v->DownlinkAirtime.LastHour), s.downHour);
    EXPECT_EQ(ns(v->DownlinkAirtime.Total), d);
    // Must be an assertion that stops the test, since the next line steps back from the end by up
    // to three elements.
    ASSERT_EQ(v->UplinksPerMinute.size(), 60u);
    std::vector<uint32_t> last(v->UplinksPerMinute.end() - static_cast<long>(s.lastMinutes.size()),
                               v->UplinksPerMinute.end());
    EXPECT_EQ(last, s.lastMinutes);
    EXPECT_EQ(v->DownlinksSent, 2u);
  }
  // The counters shared by all gateways get the same nanoseconds as the entry's own totals.
  EXPECT_EQ(counters.uplinkAirtimeNanos.Value(), static_cast<uint64_t>(3 * f));
  EXPECT_EQ(counters.downlinkAirtimeNanos.Value(), static_cast<uint64_t>(d));
}

TEST(Activity, OnlyAdmittedGatewaysAndOnlyUntilIdle) {
  FakeClock clock;
  Counters counters;
  Activity a(clock, counters);
  // What only a known gateway can cause makes no entry.
  a.TXACK(eui(1), TXACKError::TooLate);
  a.DownlinkSent(eui(1), microseconds(1));
  a.DownlinkRefused(eui(1), DownlinkRefusal::Power);
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_FALSE(a.View(eui(1)));

  a.PullData(eui(1), v4("127.0.0.1", 1701), 2);
  // A push with no frames and no status still makes an entry. From here gateway 1 is heard again
  // at 9 min and gateway 2 is not, so at 10 min 1 s only gateway 2 has been idle for more than 10
  // min.
  a.PushData(eui(2), v4("127.0.0.1", 1702), 1, {}, {}, nullptr);
  clock.Advance(9min);
  a.PullData(eui(1), v4("127.0.0.1", 1701), 2);
  clock.Advance(1min + 1s);
  EXPECT_EQ(a.Sweep(10min), 1u);
  EXPECT_TRUE(a.View(eui(1)));
  EXPECT_FALSE(a.View(eui(2)));
  // Brings the time to 19 min, exactly 10 min after gateway 1 was last heard.
  clock.Advance(9min - 1s);
  EXPECT_EQ(a.Sweep(10min), 0u);  // exactly the idle time: kept
  clock.Advance(1ns);
  EXPECT_EQ(a.Sweep(10min), 1u);
  EXPECT_EQ(a.Views().size(), 0u);
}

TEST(Activity, StatusTextsAreKeptUpToABoundAtACharacterStart) {
  FakeClock clock;
  Counters counters;
  Activity a(clock, counters);
  struct Case {
    std::string sent;
    size_t kept;
  };
  // In the third case 255 letters and the two-byte character make 257 bytes. A cut at 256 would
  // split the character, so the text ends at 255.
  const Case cases[] = {
      {std::string(statusTextKept, 'a'), statusTextKept},
      {std::string(statusTextKept + 1, 'a'), statusTextKept},
      // "ß" is two bytes; the one that would straddle the bound is left out whole.
      {std::string(statusTextKept - 1, 'a') + "ß", statusTextKept - 1},
      {std::string(60'000, 'x'), statusTextKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    gw::GatewayStatsPacket s;
    s.Description = c.sent;
    s.Platform = c.sent;
    s.ContactEmail = c.sent;
    // Every case reports for the same gateway, so each view also shows that a new status replaces
    // the one before.
    a.PushData(eui(1), v4("127.0.0.1", 1700), 2, {}, {}, &s);
    auto v = a.View(eui(1));
    ASSERT_TRUE(v && v->LastStatus);
    EXPECT_EQ(v->LastStatus->Description, c.sent.substr(0, c.kept));
    EXPECT_EQ(v->LastStatus->Platform.size(), c.kept);
    EXPECT_EQ(v->LastStatus->ContactEmail.size(), c.kept);
  }
}

// Read loops, the downlink sender and the page's reader at once; for the
// thread sanitizer, and for sums that lose nothing.
TEST(Activity, UpdatesFromSeveralThreadsWhileThePageReads) {
  FakeClock clock;
  Counters counters;
  Activity a(clock, counters);
  constexpr int rounds = 2000;
  const std::vector<gw::RXPacketBytes> one = {frame13()};
  std::vector<std::thread> threads;
  // Threads 0 and 2 update gateway 0, threads 1 and 3 gateway 1, so each entry has two competing
  // writers. The lambda takes t by value because the loop goes on changing it while the threads
  // run.
  for (uint8_t t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; i++) {
        a.PushData(eui(t % 2), v4("127.0.0.1", 1700), 2, one, {}, nullptr);
        a.PullData(eui(t % 2), v4("127.0.0.1", 1701), 2);
        a.DownlinkSent(eui(t % 2), microseconds(10));
        a.TXACK(eui(t % 2), TXACKError::None);
      }
    });
  std::thread reader([&] {
    for (int i = 0; i < 200; i++) {
      (void)a.Views();
      (void)a.View(eui(0));
    }
  });
  // All threads are joined before the sums are read, so the figures below are exact: 2 writers *
  // 2000 rounds = 4000 per gateway.
  for (auto& t : threads) t.join();
  reader.join();
  for (uint8_t g = 0; g < 2; g++) {
    auto v = a.View(eui(g));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->UplinksReceived, 2u * rounds);
    EXPECT_EQ(v->DownlinksSent, 2u * rounds);
    EXPECT_EQ(v->DownlinksAcknowledged, 2u * rounds);
    EXPECT_EQ(ns(v->UplinkAirtime.Total), 2 * rounds * ns(microseconds(46'336)));
  }
  EXPECT_EQ(counters.downlinkAirtimeNanos.Value(), 4u * rounds * 10'000);
}

// Builds a PUSH_DATA datagram: version in byte 0, token in bytes 1 and 2, packet type in byte 3,
// identifier in bytes 4 to 11, then the JSON. Token and type stay at the zero the vector starts
// with, and type 0 is PUSH_DATA.
Bytes push(const lorawan::EUI64& mac, std::string_view json) {
  Bytes b(12 + json.size());
  b[0] = 2;
  std::copy(mac.bytes.begin(), mac.bytes.end(), b.begin() + 4);
  std::copy(json.begin(), json.end(), b.begin() + 12);
  return b;
}

// The handler tells the table what each accepted datagram brought.
TEST(Activity, WhatTheHandlerAccepted) {
  FakeClock clock;
  ::ferrowick::testing::SinkLines lines;
  log::SetSink(&lines);
  Counters counters;
  Registry registry{clock, nullptr, nullptr};
  // Two tokens let gateways 1 and 2 in. The clock is not advanced, so nothing is refilled before
  // gateway 3 arrives.
  Admission admission{clock, counters.knownGateways, {.burst = 2, .perMinute = 1}};
  RecordQueues queues{2, 16, 4};
  PeerLog peers{clock, counters};
  Activity activity{clock, counters};
  Handler handler{clock, registry, admission, queues, counters, peers, &activity};
  Handler::Output out;
  // The ports differ so that the push and pull addresses can be told apart in the view. The IP
  // address is the same.
  const UDPAddr pushFrom = v4("127.0.0.1", 41000), pullFrom = v4("127.0.0.1", 41001);

  // One good frame of one byte (25.856 ms at SF7BW125 4/5), a failed CRC,
  // one without CRC, one with empty data, and a status.
  ASSERT_FALSE(handler.Handle(pushFrom, push(eui(1), R"({"rxpk":[
      {"tmst":1,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","data":"AQ=="},
      {"tmst":2,"freq":868.1,"stat":-1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","data":"AQ=="},
      {"tmst":3,"freq":868.1,"stat":0,"modu":"LORA","datr":"SF7BW125","codr":"4/5","data":"AQ=="},
      {"tmst":4,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","data":""}],
      "stat":{"rxnb":4,"rxok":2,"desc":"<roof>"}})"),
                              out));
  ASSERT_FALSE(handler.Handle(pullFrom, PullDataPacket{2, 9, eui(1).bytes}.MarshalBinary(), out));
  TXACKPacket ack{2, 9, eui(1).bytes, TXACKPayload{{"TOO_LATE"}}};
  ASSERT_FALSE(handler.Handle(pullFrom, *ack.MarshalBinary(), out));
  // A TX_ACK without a payload reports success, so this one counts as acknowledged and the one
  // before as failed.
  ack.Payload.reset();
  ASSERT_FALSE(handler.Handle(pullFrom, *ack.MarshalBinary(), out));
  // Over its address's allowance: refused, and no entry.
  ASSERT_FALSE(handler.Handle(pushFrom, push(eui(2), "{}"), out));
  EXPECT_EQ(handler.Handle(pushFrom, push(eui(3), "{}"), out), errNewGatewayLimit);
  // The sink is a local of this test, so the logger must let go of it before the test ends.
  log::SetSink(nullptr);

  auto v = activity.View(eui(1));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->PushAddress, "127.0.0.1:41000");
  EXPECT_EQ(v->PullAddress, "127.0.0.1:41001");
  EXPECT_EQ(v->ProtocolVersion, 2);
  EXPECT_EQ(v->FirstSeen, clock.Now());
  EXPECT_EQ(v->LastPushData, clock.Now());
  EXPECT_EQ(v->UplinksReceived, 1u);
  EXPECT_EQ(v->UplinksRefused,
            (std::vector<gw::ReasonCount>{{"crc", 1}, {"no_crc", 1}, {"invalid", 1}}));
  EXPECT_EQ(v->DownlinksAcknowledged, 1u);
  EXPECT_EQ(v->DownlinksFailed, (std::vector<gw::ReasonCount>{{"TOO_LATE", 1}}));
  ASSERT_TRUE(v->LastStatus);
  EXPECT_EQ(v->LastStatus->Description, "<roof>");
  EXPECT_EQ(v->LastStatus->RXPacketsReceived, 4);
  // Only the accepted frame adds airtime; the three refused ones add none.
  EXPECT_EQ(ns(v->UplinkAirtime.Total), ns(microseconds(25'856)));
  EXPECT_EQ(activity.Size(), 2u);
  EXPECT_FALSE(activity.View(eui(3)));
}

}  // namespace
}  // namespace ferrowick::gateway
