/*
 * Feeds hand-built datagrams straight into the handler and checks the four things it leaves
 * behind: replies and pending records in the output, counters, and log lines caught by a sink. A
 * fixture owns one handler with deliberately small limits, and the helper functions build the
 * datagram bytes. Tests that need untouched limits or peer history build a second handler per
 * table row around the fixture's clock. Time moves only when a test advances or steps that clock,
 * so expiry, refill and summaries can be checked to the nanosecond. The log sink and threshold are
 * process-wide, so the fixture sets them before each test and puts them back after it.
 */
#include "gateway/handler.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/test_lines.h"
#include "gateway/datagram.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::gateway {
namespace {

using Bytes = std::vector<uint8_t>;

// Numeric addresses only: nothing here asks a resolver.
UDPAddr v4(const char* ip, uint16_t port) { return *ResolveUDPAddr(std::string(ip) + ":" + std::to_string(port), false); }

// Spreads n over the last four bytes, high byte first, behind a fixed 0xAA. Different n thus give
// different identifiers, and eui(1) appears in log lines as aa00000000000001.
lorawan::EUI64 eui(uint32_t n) { return {{0xAA, 0, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}}; }

// Builds a PUSH_DATA by hand: version 2, the token low byte first (7 becomes 07 00), the type in
// byte 3, the identifier in bytes 4 to 11 and the JSON from byte 12. Byte 3 is never written,
// because the vector starts out zeroed and zero is the type wanted here. The JSON is not checked,
// so tests can pass text that the reader must refuse.
Bytes push(const lorawan::EUI64& mac, std::string_view json, uint16_t token = 7) {
  // Sized first: g++ 12 warns falsely about inserts into a short vector.
  Bytes b(12 + json.size());
  b[0] = 2;
  b[1] = uint8_t(token);
  b[2] = uint8_t(token >> 8);
  std::copy(mac.bytes.begin(), mac.bytes.end(), b.begin() + 4);
  std::copy(json.begin(), json.end(), b.begin() + 12);
  return b;
}

// The token 9 comes back in the acknowledgement as the bytes 9, 0, which the test of counts
// compares exactly.
Bytes pull(const lorawan::EUI64& mac) { return PullDataPacket{2, 9, mac.bytes}.MarshalBinary(); }

// One frame that passes every check: "stat":1 is the only CRC status the handler lets through, and
// "AQ==" decodes to a single byte, so the data is not empty.
constexpr std::string_view goodFrame =
    R"({"rxpk":[{"tmst":1,"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","data":"AQ=="}]})";

// The handler with small limits and no socket anywhere.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    log::SetSink(&log_);
    // More talkative than the 4 restored below. Tests about what is written at the default level
    // set 4 themselves.
    log::SetThreshold(5);
  }
  // The sink is a member of this fixture, so the logger has to let go of it before the members are
  // destroyed; otherwise a later line would be written to a dead object.
  ~HandlerTest() override {
    log::SetSink(nullptr);
    log::SetThreshold(4);
  }

  // Every call adds to the same out_, which is not cleared in between, so the reply counts in the
  // tests are running totals since the start of the test.
  Error handle(const UDPAddr& from, const Bytes& d) { return handler_.Handle(from, d, out_); }

  // Members are built in this order and the later ones keep references to the earlier ones, so the
  // clock and counters must stay above what uses them, and the handler below all its parts.
  FakeClock clock_;
  ::ferrowick::testing::SinkLines log_;
  Counters counters_;
  Registry registry_{clock_, nullptr, nullptr};
  // An address may bring three new identifiers at once and then earns one more every 30 seconds.
  // The numbers expected in the tests follow from this.
  Admission admission_{clock_, counters_.knownGateways, {.burst = 3, .perMinute = 2}};
  // Small enough to fill by hand: the 4 is the room for frames and the last 1 the room for
  // statistics, as the backlog test shows by filling both.
  RecordQueues queues_{2, 4, 1};
  PeerLog peers_{clock_, counters_};
  Handler handler_{clock_, registry_, admission_, queues_, counters_, peers_};
  Handler::Output out_;
};

// An address that invents identifiers gets a few in and the rest refused
// without an answer; gateways already known are never affected.
TEST_F(HandlerTest, NewIdentifiersAreLimitedPerAddress) {
  UDPAddr sprayer = v4("192.0.2.1", 1000), nat = v4("192.0.2.2", 1000);
  ASSERT_FALSE(handle(sprayer, push(eui(1), "{}")));
  // Together with identifier 1 above, this spends the whole burst of three.
  for (uint32_t n = 2; n <= 3; n++) ASSERT_FALSE(handle(sprayer, push(eui(n), "{}")));
  EXPECT_EQ(out_.replies.size(), 3u);
  EXPECT_EQ(handle(sprayer, push(eui(4), "{}")), errNewGatewayLimit);
  EXPECT_EQ(handle(sprayer, pull(eui(5))), errNewGatewayLimit);
  // Pushes never touch the registry, and the one PULL_DATA so far was turned away by the admission
  // check, which runs before the registry is updated.
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(out_.replies.size(), 3u);
  // Known identifiers, and other addresses, go on as before.
  EXPECT_FALSE(handle(sprayer, push(eui(1), goodFrame)));
  // Identifier 4 was refused from the other address a moment ago. The refusal left no mark on it,
  // and this address still has its own full allowance.
  EXPECT_FALSE(handle(nat, push(eui(4), "{}")));
  EXPECT_EQ(out_.replies.size(), 5u);
  // The bucket refills at its rate: one more new identifier after 30 s.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(handle(sprayer, pull(eui(6))));
  EXPECT_EQ(handle(sprayer, pull(eui(7))), errNewGatewayLimit);
  // The refused identifiers are 4, 5 and 7.
  EXPECT_EQ(counters_.datagramsDropped[DropReason::NewGatewayLimit].Value(), 3u);
  // Identifiers 1, 2 and 3 from the first address, 4 from the second, and 6 after the refill.
  // Refused ones are not counted as known.
  EXPECT_EQ(counters_.knownGateways.Value(), 5);
  EXPECT_EQ(log_.Count([](const std::string& l) {
              return l.find("new gateway refused") != std::string::npos && l.find("addr=192.0.2.1:1000") != std::string::npos;
            }),
            1u)
      << "warned once a minute per address";
}

// No acknowledgement without room for the records; statistics and frames
// have room of their own.
TEST_F(HandlerTest, AcknowledgesOnlyWhatItCanKeep) {
  UDPAddr g = v4("192.0.2.9", 1);
  ASSERT_FALSE(handle(g, push(eui(1), R"({"stat":{"dwnb":4,"txnb":3}})")));
  // The first statistics record is still in out_, not yet flushed, yet its place is taken: room is
  // reserved while the datagram is handled, not when the records reach the queue.
  EXPECT_EQ(handle(g, push(eui(1), R"({"stat":{}})")), errBacklog);
  // A full statistics queue does not stop these, as they carry frames only and ask for no
  // statistics place.
  for (int i = 0; i < 4; i++) ASSERT_FALSE(handle(g, push(eui(1), goodFrame)));
  EXPECT_EQ(handle(g, push(eui(1), goodFrame)), errBacklog);
  // With its frames' queue full, a datagram with frames is refused before
  // it is parsed (this one would fail the parse); one without goes on.
  EXPECT_EQ(handle(g, push(eui(1), R"({"rxpk":[{"data":5}]})")), errBacklog);
  EXPECT_FALSE(handle(g, push(eui(1), "{}")));
  // One for the first statistics, four for the good frames and one for the empty object. None of
  // the three refused datagrams got a reply.
  EXPECT_EQ(out_.replies.size(), 6u);
  EXPECT_EQ(counters_.datagramsDropped[DropReason::Backlog].Value(), 3u);
  // Zero here proves that the unparsable datagram above was stopped by the full queue and never
  // reached the reader, which would have made it count as malformed.
  EXPECT_EQ(counters_.datagramsDropped[DropReason::Malformed].Value(), 0u);
  // Moves the pending records into the queues, as nothing can be taken from them before that.
  queues_.Flush(out_.records);
  std::vector<gw::GatewayStatsPacket> stats;
  ASSERT_TRUE(queues_.Stats().TakeBatch(stats, 4));
  EXPECT_EQ(stats[0].TXPacketsReceived, 4);
  EXPECT_EQ(stats[0].TXPacketsEmitted, 3);
}

// Sends three frames in one datagram: one with a failed CRC, one whose frequency is out of range
// and one good. The two bad ones fail on different paths, and each must cost only itself.
TEST_F(HandlerTest, FailedCRCIsOneWarningAndNoRefusal) {
  UDPAddr g = v4("192.0.2.9", 1);
  std::string body = R"({"rxpk":[{"freq":868.1,"stat":-1,"modu":"LORA","datr":"SF7BW125","data":"AQ=="},)"
                     R"({"freq":1e300,"stat":1,"modu":"LORA","datr":"SF7BW125","data":"Ag=="},)"
                     R"({"freq":868.3,"stat":1,"modu":"LORA","datr":"SF7BW125","data":"Aw=="}]})";
  EXPECT_FALSE(handle(g, push(eui(1), body)));
  ASSERT_EQ(out_.replies.size(), 1u);
  size_t frames = 0;
  for (auto& shard : out_.records.frames) frames += shard.size();
  EXPECT_EQ(frames, 1u);
  EXPECT_EQ(counters_.framesCRCDropped.Value(), 1u);
  EXPECT_EQ(log_.Count([](const std::string& l) { return l.find("level=warning") != std::string::npos && l.find("invalid packet CRC: -1") != std::string::npos; }), 1u);
  EXPECT_EQ(log_.Count([](const std::string& l) { return l.find("could not handle packet: gateway: rxpk frequency out of range") != std::string::npos; }), 1u);
  // A failed CRC is a warning; the only error line here belongs to the bad frequency.
  EXPECT_EQ(log_.Count([](const std::string& l) { return l.find("CRC") != std::string::npos && l.find("level=error") != std::string::npos; }), 0u);
}

// A number that its rxpk field cannot hold refuses that rxpk alone, with
// the error logged; the datagram is still acknowledged and its other frames
// go on. What is not JSON refuses the whole datagram, as before.
TEST_F(HandlerTest, NumberOutOfRangeCostsOnlyItsRXPK) {
  // The first eight values just miss or far exceed their type: 300 is over 255, 4294967296 is one
  // more than a uint32 holds, and 1e400 is beyond a double. 1e300 does fit a double and is refused
  // as a frequency instead. Of the last three, 01 and 1. are not JSON numbers, while the quoted 1
  // is valid JSON of the wrong kind; all three lose the whole datagram.
  struct Row {
    const char* field;
    const char* value;
    bool othersGo;
    const char* logged;  // in the "could not handle packet" line
  } rows[] = {
      {"chan", "300", true, "number 300 into field rxpk.chan of type uint8"},
      {"rfch", "-1", true, "number -1 into field rxpk.rfch of type uint8"},
      {"tmst", "4294967296", true, "number 4294967296 into field rxpk.tmst of type uint32"},
      {"tmst", "1e20", true, "number 1e20 into field rxpk.tmst of type uint32"},
      {"size", "70000", true, "number 70000 into field rxpk.size of type uint16"},
      {"rssi", "-40000", true, "number -40000 into field rxpk.rssi of type int16"},
      {"stat", "2.5", true, "number 2.5 into field rxpk.stat of type int8"},
      {"freq", "1e400", true, "number 1e400 into field rxpk.freq of type float64"},
      {"freq", "1e300", true, "rxpk frequency out of range"},
      {"chan", "01", false, nullptr},
      {"chan", "1.", false, nullptr},
      {"chan", "\"1\"", false, nullptr},
  };
  UDPAddr g = v4("192.0.2.9", 1);
  const std::string good = R"({"freq":868.1,"stat":1,"modu":"LORA","datr":"SF7BW125","data":"AQ=="})";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.field) + ":" + row.value);
    // Fresh for each row: nine rows keep two frames each, which would overflow a shared queue of
    // 8, and a shared peer log would write only the first refusal at error level.
    RecordQueues queues{1, 8, 1};
    PeerLog peers{clock_, counters_};
    Handler handler{clock_, registry_, admission_, queues, counters_, peers};
    Handler::Output out;
    // The row's field comes after the valid ones, so for freq and stat the object holds the key
    // twice, and the later, bad value must still be noticed.
    std::string bad = R"({"freq":868.3,"stat":1,"modu":"LORA","datr":"SF7BW125",")" + std::string(row.field) +
                      "\":" + row.value + R"(,"data":"Ag=="})";
    // Good frames stand on both sides of the bad one, so the count of 2 shows that reading goes on
    // after a refusal and keeps what came before it.
    std::string body = R"({"rxpk":[)" + good + "," + bad + "," + good + "]}";
    Error err = handler.Handle(g, push(eui(1), body), out);
    size_t frames = 0;
    for (auto& shard : out.records.frames) frames += shard.size();
    if (row.othersGo) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(out.replies.size(), 1u);
      EXPECT_EQ(frames, 2u);
      // The sink is shared by all rows, so a count of one relies on each row's text being found in
      // no other row's line.
      EXPECT_EQ(log_.Count([&](const std::string& l) {
                  return l.find("level=error msg=\"gateway: could not handle packet: ") != std::string::npos &&
                         l.find(row.logged) != std::string::npos;
                }),
                1u);
    } else {
      EXPECT_TRUE(err);
      EXPECT_TRUE(out.replies.empty());
      EXPECT_EQ(frames, 0u);
    }
  }
}

TEST_F(HandlerTest, CountsByTypeAndVerdict) {
  UDPAddr g = v4("192.0.2.9", 1);
  EXPECT_FALSE(handle(g, pull(eui(1))));
  TXACKPacket ack{2, 1, eui(1), TXACKPayload{{"TOO_LATE"}}};
  EXPECT_FALSE(handle(g, *ack.MarshalBinary()));
  ack.Payload.reset();
  EXPECT_FALSE(handle(g, *ack.MarshalBinary()));
  // Type 9 is unknown, and the datagram after it is too short to have a type at all. Both count as
  // received under Other and as dropped for being malformed.
  EXPECT_TRUE(handle(g, Bytes{2, 0, 0, 9}));
  EXPECT_TRUE(handle(g, Bytes{2, 0}));
  EXPECT_EQ(counters_.datagramsReceived[DatagramType::PullData].Value(), 1u);
  EXPECT_EQ(counters_.datagramsReceived[DatagramType::TXACK].Value(), 2u);
  EXPECT_EQ(counters_.datagramsReceived[DatagramType::Other].Value(), 2u);
  EXPECT_EQ(counters_.datagramsDropped[DropReason::Malformed].Value(), 2u);
  EXPECT_EQ(counters_.txACKs[TXACKError::TooLate].Value(), 1u);
  EXPECT_EQ(counters_.txACKs[TXACKError::None].Value(), 1u);
  // Only the PULL_DATA is answered; a TX_ACK is itself an answer and gets none.
  ASSERT_EQ(out_.replies.size(), 1u);
  // Version 2, the token 9 low byte first, and 4 for PULL_ACK.
  EXPECT_EQ(out_.replies[0].data, (std::array<uint8_t, 4>{2, 9, 0, 4}));
}

// Hosts step their wall clock (NTP after a boot without a real-time clock,
// an operator, a resumed VM); no decision may move with it. Each row steps
// the wall clock after a gateway's keep-alive and its first silence, then
// lets monotonic time pass.
TEST_F(HandlerTest, WallClockStepsMoveNoExpiry) {
  using namespace std::chrono_literals;
  // A gateway is forgotten once its silence is longer than 60 s of monotonic time, the two
  // silences added together. 5 s and 55 s make exactly 60 and keep it; one nanosecond more loses
  // it, whichever way the wall clock was stepped.
  struct Row {
    const char* name;
    Duration silentBefore, step, silentAfter;
    bool forgotten;
  } rows[] = {
      {"+1 h after a few seconds of silence", 5s, 1h, 0s, false},
      {"+1 h, then the rest of its minute", 5s, 1h, 55s, false},
      {"+1 h, then just over its minute", 5s, 1h, 55s + 1ns, true},
      {"-1 h, then its minute", 0s, -1h, 60s, false},
      {"-1 h, then just over its minute", 0s, -1h, 60s + 1ns, true},
      {"-1 h after half a minute, then the rest", 30s, -1h, 30s + 1ns, true},
  };
  UDPAddr g = v4("192.0.2.9", 1);
  uint32_t n = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counters counters;
    Registry registry{clock_, nullptr, nullptr};
    Admission admission{clock_, counters.knownGateways};
    PeerLog peers{clock_, counters};
    Handler handler{clock_, registry, admission, queues_, counters, peers};
    lorawan::EUI64 mac = eui(n++);
    ASSERT_FALSE(handler.Handle(g, pull(mac), out_));
    clock_.Advance(row.silentBefore);
    clock_.StepWall(row.step);
    ASSERT_FALSE(registry.cleanup());
    // At most 30 s of real silence have passed here, so a gateway missing now could only have been
    // lost to the step.
    EXPECT_TRUE(registry.get(mac)) << "forgotten at the step";
    clock_.Advance(row.silentAfter);
    ASSERT_FALSE(registry.cleanup());
    EXPECT_EQ(!registry.get(mac), row.forgotten);
  }
}

// An address's allowance of new identifiers refills with monotonic time
// only: a step back does not freeze it, a step forward does not fill it.
TEST_F(HandlerTest, WallClockStepsMoveNoAdmissionWindow) {
  using namespace std::chrono_literals;
  // At two a minute, 30 s earn one identifier and 90 s earn three. A step of an hour alone must
  // earn none, though measured by the wall clock it would refill the whole burst.
  struct Row {
    const char* name;
    Duration step, after;
    size_t admitted;  // of three new identifiers tried after the step
  } rows[] = {
      {"-1 h, then half a minute", -1h, 30s, 1},
      {"-1 h, then a minute and a half", -1h, 90s, 3},
      {"+1 h, nothing more", 1h, 0s, 0},
      {"+1 h, then half a minute", 1h, 30s, 1},
  };
  uint32_t n = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Counters counters;
    Admission admission{clock_, counters.knownGateways, {.burst = 3, .perMinute = 2}};
    PeerLog peers{clock_, counters};
    Handler handler{clock_, registry_, admission, queues_, counters, peers};
    UDPAddr sprayer = v4("192.0.2.1", static_cast<uint16_t>(n));
    for (int i = 0; i < 3; i++) ASSERT_FALSE(handler.Handle(sprayer, pull(eui(n++)), out_));
    ASSERT_EQ(handler.Handle(sprayer, pull(eui(n++)), out_), errNewGatewayLimit) << "the burst is spent";
    clock_.StepWall(row.step);
    clock_.Advance(row.after);
    size_t admitted = 0;
    // An error converts to true, so each acknowledged attempt adds one. Three are tried even where
    // one is expected, so that too generous a refill shows up as well.
    for (int i = 0; i < 3; i++) admitted += !handler.Handle(sprayer, pull(eui(n++)), out_);
    EXPECT_EQ(admitted, row.admitted);
  }
}

// What a peer can repeat is written once per gateway at the default level
// and then counted, each line bounded whatever the peer sent; everything
// is still counted where an operator reads counts.
TEST_F(HandlerTest, PeerCausedLinesAreBoundedAndCounted) {
  using namespace std::chrono_literals;
  // At this level the repeats, which are written only at debug, stay out of the sink, and only
  // first lines and summaries are counted.
  log::SetThreshold(4);
  UDPAddr g = v4("192.0.2.9", 1);
  auto frame = [](int stat, std::string_view data) {
    return R"({"freq":868.1,"stat":)" + std::to_string(stat) + R"(,"modu":"LORA","datr":"SF7BW125","data":")" +
           std::string(data) + "\"}";
  };
  auto body = [](const std::vector<std::string>& frames) {
    std::string b = R"({"rxpk":[)";
    for (size_t i = 0; i < frames.size(); i++) b += (i ? "," : "") + frames[i];
    return b + "]}";
  };
  struct Row {
    const char* name;
    std::string frame;    // repeated in one datagram, and over several
    const char* first;    // the full line's text
    const char* summary;  // the summary's text
    // A pointer to the counter's member, because each row has its own Counters object to read it
    // from.
    Counter Counters::*counted;
  };
  const std::string tooLong(344, 'A');  // 258 bytes
  const Row rows[] = {
      {"failed CRC", frame(-1, "AQ=="), "level=warning msg=\"gateway: invalid packet CRC: -1\"",
       "level=warning msg=\"gateway: more frames with invalid CRC dropped\"", &Counters::framesCRCDropped},
      {"no CRC", frame(0, "AQ=="), "level=warning msg=\"gateway: packet without CRC\"",
       "msg=\"gateway: more frames without CRC dropped\"", &Counters::framesCRCDropped},
      {"empty data", frame(1, ""), "level=error msg=\"gateway: could not handle packet: gateway: rxpk data is empty\"",
       "level=error msg=\"gateway: more frames refused\"", &Counters::framesRefused},
      {"data beyond a radio frame", frame(1, tooLong),
       "msg=\"gateway: could not handle packet: gateway: rxpk data longer than 255 bytes\"",
       "msg=\"gateway: more frames refused\"", &Counters::framesRefused},
      {"bad data rate", R"({"stat":1,"datr":")" + std::string(30000, 'x') + R"(","data":"AQ=="})",
       "msg=\"gateway: could not handle packet: gateway: could not get DataRate", "msg=\"gateway: more frames refused\"",
       &Counters::framesRefused},
  };
  uint32_t n = 500;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::ferrowick::testing::SinkLines lines;
    // Each row gets its own sink, so its line counts and byte total hold nothing from other rows.
    // The fixture's sink is put back at the end of the row, before this one goes away.
    log::SetSink(&lines);
    Counters counters;
    PeerLog peers{clock_, counters};
    RecordQueues queues{1, 8, 1};
    Handler handler{clock_, registry_, admission_, queues, counters, peers};
    const lorawan::EUI64 mac = eui(n++);
    // None of the 200 frames is good, so nothing needs queue room and each datagram is still
    // acknowledged.
    std::vector<uint8_t> hostile = push(mac, body(std::vector<std::string>(200, row.frame)));
    size_t input = 0;
    for (int d = 0; d < 5; d++) {
      ASSERT_FALSE(handler.Handle(g, hostile, out_)) << "acknowledged: only its frames are refused";
      input += hostile.size();
    }
    // Five datagrams of 200 frames. One of the 1000 has the full line and the other 999 are in the
    // summary below.
    EXPECT_EQ((counters.*row.counted).Value(), 1000u);
    EXPECT_EQ(lines.Count(::ferrowick::testing::LineLog::Contains(row.first)), 1u);
    // Makes the summary due at the next Tick. It also refills the shared admission allowance: each
    // row brings one new identifier from the same address, and without the refill the fourth row
    // would be refused.
    clock_.Advance(60s);
    peers.Tick();
    auto all = lines.All();
    ASSERT_EQ(lines.Count(::ferrowick::testing::LineLog::Contains(row.summary)), 1u);
    // The trailing space keeps a longer number that starts with 999 from matching.
    EXPECT_EQ(lines.Count(::ferrowick::testing::LineLog::Contains("count=999 ")), 1u);
    size_t logged = 0;
    for (const auto& l : all) {
      logged += l.size();
      EXPECT_LT(l.size(), 700u) << l;
      // Guards the data rate row, where the sender's text is 30000 times x: a line may quote a
      // short prefix of it but not a run this long.
      EXPECT_EQ(l.find("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), std::string::npos);
    }
    EXPECT_LT(logged * 20, input) << "log bytes per byte of input below 0.05, the acknowledgements' own lines included";
    log::SetSink(&log_);
  }
}

TEST_F(HandlerTest, TXACKErrorTextIsBounded) {
  log::SetThreshold(4);
  UDPAddr g = v4("192.0.2.9", 1);
  std::string verdict(30000, 'E');
  // The token changes each time, but the peer log goes by gateway and kind, so a new token does
  // not earn a new line.
  for (uint16_t t = 0; t < 150; t++) {
    TXACKPacket ack{2, t, eui(1), TXACKPayload{{verdict}}};
    ASSERT_FALSE(handle(g, *ack.MarshalBinary()));
  }
  auto lines = log_.All();
  ASSERT_EQ(log_.Count(::ferrowick::testing::LineLog::Contains("msg=\"gateway: tx ack received\"")), 1u);
  for (const auto& l : lines) EXPECT_LT(l.size(), 400u) << l.substr(0, 200);
  // Text that matches no known error is counted as Other, and folding the log lines takes nothing
  // away from this count.
  EXPECT_EQ(counters_.txACKs[TXACKError::Other].Value(), 150u);
  EXPECT_EQ(counters_.peerLinesFolded.Value(), 149u);
}

// A gateway's comings and goings, at info level with its identifier.
TEST_F(HandlerTest, GatewayLifecycleLines) {
  using namespace std::chrono_literals;
  log::SetThreshold(4);
  UDPAddr first = v4("192.0.2.9", 1), moved = v4("192.0.2.10", 7);
  // Counts the lines that contain all the given parts, in any order. Addresses are passed with a
  // trailing space so that port 1 does not match port 10.
  auto has = [&](const std::vector<std::string>& parts) {
    return log_.Count([&](const std::string& l) {
      for (const auto& p : parts)
        if (l.find(p) == std::string::npos) return false;
      return true;
    });
  };
  ASSERT_FALSE(handle(first, pull(eui(1))));
  // The same address and version again is a plain keep-alive and must write no line, which the
  // count of one below confirms.
  ASSERT_FALSE(handle(first, pull(eui(1))));
  EXPECT_EQ(has({"level=info", "msg=\"gateway: gateway first seen\"", "addr=192.0.2.9:1 ", "mac=aa00000000000001",
                 "protocol_version=2"}),
            1u);
  ASSERT_FALSE(handle(moved, pull(eui(1))));
  EXPECT_EQ(has({"level=info", "msg=\"gateway: gateway address changed\"", "addr=192.0.2.10:7 ",
                 "previous_addr=192.0.2.9:1 ", "mac=aa00000000000001"}),
            1u);
  clock_.Advance(61s);
  peers_.Tick();  // as the socket loops do: the first-seen line is a minute old
  // The last PULL_DATA was 61 s ago, over the 60 s limit, so this removes the gateway and writes
  // the line about it.
  ASSERT_FALSE(registry_.cleanup());
  EXPECT_EQ(has({"level=info", "msg=\"gateway: gateway forgotten after silence\"", "addr=192.0.2.10:7 ",
                 "mac=aa00000000000001", "silent_seconds=61"}),
            1u);
  ASSERT_FALSE(handle(moved, pull(eui(1))));
  EXPECT_EQ(has({"msg=\"gateway: gateway first seen\""}), 2u) << "back after being forgotten";
  // In the order they happened.
  std::vector<std::string> order;
  // Each line is cut at "msg=" to drop what comes before it, so the checks below can ask for the
  // message at position 0.
  for (const auto& l : log_.All())
    if (l.find("msg=\"gateway: gateway ") != std::string::npos) order.push_back(l.substr(l.find("msg=")));
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].find("msg=\"gateway: gateway first seen\""), 0u);
  EXPECT_EQ(order[1].find("msg=\"gateway: gateway address changed\""), 0u);
  EXPECT_EQ(order[2].find("msg=\"gateway: gateway forgotten after silence\""), 0u);
  EXPECT_EQ(order[3].find("msg=\"gateway: gateway first seen\""), 0u);
}

}  // namespace
}  // namespace ferrowick::gateway
