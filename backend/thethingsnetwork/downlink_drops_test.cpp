// Downlinks that the gateway side does not take, through the backend: the
// stream's queue fills and what comes beyond it is counted and reported.

#include <gtest/gtest.h>

#include <thread>

#include "backend/thethingsnetwork/backend.h"
#include "tests/support/ttn_services.h"
#include "tests/support/ttn_support.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// A downlink the dispatcher converts and then holds, as nobody takes it.
constexpr const char* kDownlink = R"({"id":"eui-0102030405060702","message":{
    "payload":"YAE=",
    "protocol_configuration":{"lorawan":{"modulation":"LORA","data_rate":"SF9BW125","coding_rate":"4/5"}},
    "gateway_configuration":{"timestamp":5000000,"frequency":"869525000","power":27}}})";

// A stalled gateway side costs one warning per interval with the number
// dropped, however many downlinks it loses.
TEST(DownlinkDropsTest, CountedAndReportedOncePerInterval) {
  LogCapture logs;
  FakeClock clock;
  Events events;
  ServicesConfig c;
  c.shutdownGrace = 0ms;
  c.out = [&](const std::string& l) { events.Add(l); };
  auto net = StartServices(std::move(c));
  ASSERT_TRUE(net.has_value()) << net.error().Text();
  Backend::Options o;
  o.clock = &clock;
  o.dialRetries = 0;
  auto b = Backend::NewBackend("", (*net)->RouterAddr(), o);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  Backend& backend = **b;

  lorawan::EUI64 mac;
  mac.bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x02};
  ASSERT_FALSE(backend.SubscribeGatewayTX(mac));
  ASSERT_TRUE(events.WaitCount(1, Events::Is("subscribe")));

  const auto& n = backend.Counters();
  const auto& dropped = n.downlinksRefused[DownlinkRefusal::QueueFull];
  auto send = [&](int count) {
    for (int i = 0; i < count; i++) ASSERT_TRUE((*net)->HandleInputLine(kDownlink).has_value());
  };
  // The first one waits at the dispatcher (which logs taking it), ten in the
  // queue, the rest are dropped.
  ASSERT_NO_FATAL_FAILURE(send(1));
  ASSERT_TRUE(logs.WaitCount(1, LogCapture::Has("backend/thethingsnetwork: message received")));
  ASSERT_NO_FATAL_FAILURE(send(39));
  // A downlink is counted as received when read and as dropped later, when
  // the dispatcher offers it to the full queue: wait for both.
  ASSERT_TRUE(eventually(
      [&] { return n.downlinksReceived.Value() == 40 && dropped.Value() >= 29; }));
  EXPECT_EQ(dropped.Value(), 29u);
  auto warned = LogCapture::Has("level=warning msg=\"Dropping Downlink message, buffer full\"");
  EXPECT_EQ(logs.Count(warned), 0u);  // not one line per message

  clock.Advance(5s);  // the tick reports
  ASSERT_EQ(logs.Count(warned), 1u);
  EXPECT_EQ(logs.Count(LogCapture::Has("dropped=29 gateway=eui-0102030405060702 stream=Subscribe")),
            1u);

  // Within the interval the count goes on silently; the next line has it.
  ASSERT_NO_FATAL_FAILURE(send(5));
  ASSERT_TRUE(eventually(
      [&] { return n.downlinksReceived.Value() == 45 && dropped.Value() >= 34; }));
  EXPECT_EQ(dropped.Value(), 34u);
  clock.Advance(5s);
  EXPECT_EQ(logs.Count(warned), 1u);
  clock.Advance(60s);
  EXPECT_EQ(logs.Count(warned), 2u);
  EXPECT_EQ(logs.Count(LogCapture::Has("dropped=5 gateway=")), 1u);
  backend.Close();
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
