/*
 * Checks that getTime() and SystemClock follow the wall clock in milliseconds, and that
 * ManualClock changes only through Advance and Set.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantri {
namespace {

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Clock, GetTimeIsWallClockMillisecondsSinceTheEpoch) {
  const int64_t before = SystemMillis();
  const int64_t now = getTime();
  const int64_t fromClock = SystemClock().Now();
  const int64_t after = SystemMillis();
  // Readings in the same millisecond are equal, hence LE and not LT.
  EXPECT_LE(before, now);
  EXPECT_LE(now, fromClock);
  EXPECT_LE(fromClock, after);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.Now(), 1000);
  clock.Advance(250);
  EXPECT_EQ(clock.Now(), 1250);
  // Set may also move the clock backwards.
  clock.Set(5);
  EXPECT_EQ(clock.Now(), 5);
}

}  // namespace
}  // namespace vantri
