#include "gateway/peer_log.h"

#include <gtest/gtest.h>

#include "tests/support/test_lines.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::gateway {
namespace {

using namespace std::chrono_literals;

lorawan::EUI64 eui(uint32_t n) { return {{0xAA, 0, 0, 0, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}}; }

class PeerLogTest : public ::testing::Test {
 protected:
  PeerLogTest() { log::SetSink(&lines_); }
  ~PeerLogTest() override { log::SetSink(nullptr); }

  size_t count(std::string_view text) { return lines_.Count(::ferrowick::testing::LineLog::Contains(std::string(text))); }

  FakeClock clock_;
  ::ferrowick::testing::SinkLines lines_;
  Counters counters_;
};

// The first of each source and kind is the caller's to write; the rest are
// counted into one summary a minute, and a source quiet for a minute is news
// again.
TEST_F(PeerLogTest, FirstInFullThenOneSummaryAMinute) {
  PeerLog peers(clock_, counters_);
  const PeerSource radio = PeerSource::Gateway(eui(1)), other = PeerSource::Gateway(eui(2));
  EXPECT_TRUE(peers.Note(PeerEvent::CRCFailed, radio, "gateway: invalid packet CRC: -1"));
  for (int i = 0; i < 599; i++) ASSERT_FALSE(peers.Note(PeerEvent::CRCFailed, radio, "gateway: invalid packet CRC: -1"));
  EXPECT_TRUE(peers.Note(PeerEvent::TXACKError, radio, "TOO_LATE")) << "another kind";
  EXPECT_TRUE(peers.Note(PeerEvent::CRCFailed, other, "x")) << "another gateway";
  EXPECT_TRUE(peers.Note(PeerEvent::DatagramRefused, PeerSource::Address(*ResolveUDPAddr("192.0.2.1:9", false)), "x"));
  EXPECT_EQ(counters_.peerLinesFolded.Value(), 599u);

  clock_.Advance(59s);
  peers.Tick();
  EXPECT_EQ(lines_.All().size(), 0u) << "not before its minute";
  clock_.Advance(1s);
  peers.Tick();
  ASSERT_EQ(lines_.All().size(), 1u);
  std::string line = lines_.All()[0];
  for (const char* part : {"level=warning", "msg=\"gateway: more frames with invalid CRC dropped\"", "count=599 ",
                           "mac=aa00000000000001", "seconds=60", "last=\"gateway: invalid packet CRC: -1\""})
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;

  // Counted again and summarised no sooner than a minute after the last.
  EXPECT_FALSE(peers.Note(PeerEvent::CRCFailed, radio, "y"));
  clock_.Advance(30s);
  peers.Tick();
  EXPECT_EQ(count("more frames with invalid CRC"), 1u);
  clock_.Advance(30s);
  peers.Tick();
  EXPECT_EQ(count("count=1 "), 1u);
  // A minute with nothing: forgotten; the next is written in full.
  clock_.Advance(60s);
  peers.Tick();
  EXPECT_EQ(peers.Sources(), 0u);
  EXPECT_TRUE(peers.Note(PeerEvent::CRCFailed, radio, "z"));
}

// A spray of sources costs bounded memory and bounded lines: held sources
// make room (counted), and what neither their own lines nor the budget
// takes is summed into one line per kind a minute.
TEST_F(PeerLogTest, SprayOfSourcesIsBounded) {
  PeerLog peers(clock_, counters_, {.maxSources = 100, .lineBurst = 10, .linesPerSecond = 0.1});
  size_t full = 0;
  constexpr uint32_t sprayed = 10000;
  for (uint32_t n = 0; n < sprayed; n++) {
    full += peers.Note(PeerEvent::FrameRefused, PeerSource::Gateway(eui(n)), "bad");
    full += peers.Note(PeerEvent::FrameRefused, PeerSource::Gateway(eui(n)), "bad");
  }
  EXPECT_EQ(full, 10u) << "the burst, then nothing in full";
  EXPECT_EQ(peers.Sources(), 100u);
  EXPECT_EQ(counters_.peerSourcesEvicted.Value(), sprayed - 100);
  EXPECT_EQ(counters_.peerLinesFolded.Value(), 2 * sprayed - 10);
  clock_.Advance(60s);
  peers.Tick();
  // Six seconds of budget: six summaries; the rest in the one line.
  auto all = lines_.All();
  EXPECT_EQ(count("msg=\"gateway: more frames refused\""), 6u);
  ASSERT_EQ(count("msg=\"gateway: more frames refused from other gateways\""), 1u);
  uint64_t summed = 0;
  for (const auto& l : all) {
    auto at = l.find("count=");
    ASSERT_NE(at, std::string::npos) << l;
    summed += std::stoull(l.substr(at + 6));
  }
  EXPECT_EQ(summed, 2 * sprayed - 10) << "every occurrence not written is in some count";
  peers.Tick();
  EXPECT_EQ(lines_.All().size(), all.size()) << "at most one such line a minute";
}

TEST(PeerText, WholeDatagramOnlyAtDebug) {
  std::vector<uint8_t> big(1000, 7);
  log::SetThreshold(4);
  EXPECT_EQ(ShownBytes(big).size(), peerBytesShown);
  log::SetThreshold(5);
  EXPECT_EQ(ShownBytes(big).size(), big.size()) << "whole at debug";
  log::SetThreshold(4);
}

}  // namespace
}  // namespace ferrowick::gateway
