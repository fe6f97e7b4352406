/*
 * Shows that a condition that holds lets the function return, and that a broken one logs and
 * aborts.
 */
#include "common/check.h"

#include <gtest/gtest.h>

namespace ferrowick {
namespace {

int checkedHalf(int n) {
  FERROWICK_CHECK(n % 2 == 0, "only even numbers are halved");
  return n / 2;
}

TEST(Check, HoldingInvariantPassesThrough) { EXPECT_EQ(checkedHalf(8), 4); }

TEST(CheckDeathTest, BrokenInvariantLogsWhereAndWhatThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern pins the line number of the check in checkedHalf, so moving that line breaks it.
  EXPECT_DEATH(checkedHalf(7),
               "level=error msg=\"invariant broken\" at=\".*check_test.cpp:9\" "
               "check=\"n % 2 == 0\" what=\"only even numbers are halved\"");
}

}  // namespace
}  // namespace ferrowick
