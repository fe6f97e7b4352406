#include "backend/thethingsnetwork/backend_reports.h"

#include <gtest/gtest.h>

#include "tests/support/ttn_support.h"
#include "tests/support/fake_clock.h"

namespace ferrowick::thethingsnetwork {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;

// Repeats and messages let go of unconfirmed after dead connections: one line per interval with
// what moved since the last one, nothing while nothing moved.
TEST(BackendReports, ResendsAreOneLinePerIntervalWithWhatMoved) {
  LogCapture logs;
  FakeClock clock;
  Counters c;
  BackendReports reports(1min, 0);
  const auto line = LogCapture::Has("written again");

  reports.LogResends(c, clock.Monotonic());
  EXPECT_EQ(logs.Count(line), 0u);

  c.uplinksRepeated.Add(5);
  c.uplinksUnconfirmed.Add(3);
  reports.LogResends(c, clock.Monotonic());
  ASSERT_EQ(logs.Count(line), 1u);
  EXPECT_EQ(logs.Count(LogCapture::Has("uplinks_repeated=5 uplinks_unconfirmed=3")), 1u);

  c.statusRepeated.Add(1);
  c.statusUnconfirmed.Add(1);
  clock.Advance(59s);
  reports.LogResends(c, clock.Monotonic());
  EXPECT_EQ(logs.Count(line), 1u);  // within the interval: kept for later

  clock.Advance(1s);
  reports.LogResends(c, clock.Monotonic());
  ASSERT_EQ(logs.Count(line), 2u);
  EXPECT_EQ(logs.Count(LogCapture::Has(
                "status_repeated=1 status_unconfirmed=1 uplinks_repeated=0 uplinks_unconfirmed=0")),
            1u);

  clock.Advance(5min);
  reports.LogResends(c, clock.Monotonic());
  EXPECT_EQ(logs.Count(line), 2u);
}

}  // namespace
}  // namespace ferrowick::thethingsnetwork
