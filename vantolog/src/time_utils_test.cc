/*
 * Tests the clock functions through a fake clock installed with SetClockForTesting, which is set
 * back to null before the system clock is compared again. Also tests the wrap handler's forward,
 * late and backward cases, and TmToSeconds against fixed dates, invalid fields and random dates
 * checked against timegm.
 */
#include "vantolog/time_utils.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <random>

namespace rtc {
namespace {

// The test changes nanos without reinstalling the clock, because TimeNanos reads through the
// pointer on every call.
class FakeClock : public ClockInterface {
 public:
  uint64_t TimeNanos() const override { return nanos; }
  uint64_t nanos = 0;
};

TEST(Clocks, TestClockDrivesDerivedTimes) {
  FakeClock clock;
  clock.nanos = 0x1234567890123ull;
  // Null comes back only if no clock was installed before.
  EXPECT_EQ(SetClockForTesting(&clock), nullptr);
  EXPECT_EQ(TimeNanos(), clock.nanos);
  EXPECT_EQ(TimeMillis(), static_cast<int64_t>(clock.nanos / 1000000));
  EXPECT_EQ(TimeMicros(), static_cast<int64_t>(clock.nanos / 1000));
  EXPECT_EQ(Time32(), static_cast<uint32_t>(clock.nanos / 1000000));
  EXPECT_EQ(TimeAfter(25), TimeMillis() + 25);
  // The top bit set: divided as an unsigned number.
  clock.nanos = 0x8000000000000000ull;
  EXPECT_EQ(TimeMillis(), static_cast<int64_t>(0x8000000000000000ull / 1000000));
  // The system clock never follows the test clock.
  EXPECT_LT(SystemTimeNanos(), 0x8000000000000000ull);
  // After restoring, TimeMillis reads the monotonic clock, so it must fall between two
  // SystemTimeMillis reads.
  EXPECT_EQ(SetClockForTesting(nullptr), &clock);
  const int64_t before = SystemTimeMillis();
  EXPECT_LE(before, TimeMillis());
  EXPECT_LE(TimeMillis(), SystemTimeMillis());
}

TEST(Clocks, Differences) {
  EXPECT_EQ(TimeDiff(5, 8), -3);
  EXPECT_EQ(TimeDiff32(5, 0xFFFFFFFBu), 10);
  EXPECT_EQ(TimeDiff32(0xFFFFFFFBu, 5), -10);
}

TEST(TimestampWrapAround, Unwrap) {
  TimestampWrapAroundHandler forward;
  EXPECT_EQ(forward.Unwrap(0xFFFFFFF0u), 0xFFFFFFF0ll);
  EXPECT_EQ(forward.Unwrap(0x10u), 0x100000010ll);
  EXPECT_EQ(forward.Unwrap(0x20u), 0x100000020ll);
  // A late value from before the wrap.
  EXPECT_EQ(forward.Unwrap(0xFFFFFFF8u), 0xFFFFFFF8ll);
  EXPECT_EQ(forward.Unwrap(0x30u), 0x100000030ll);

  TimestampWrapAroundHandler late;
  EXPECT_EQ(late.Unwrap(0x10u), 16);
  // From 0x10, a forward jump of 0xFFFFFFE0 is a late value with one wrap fewer: 0xFFFFFFF0 - 2^32
  // = -16.
  EXPECT_EQ(late.Unwrap(0xFFFFFFF0u), -16);

  TimestampWrapAroundHandler backwards;
  EXPECT_EQ(backwards.Unwrap(1000), 1000);
  EXPECT_EQ(backwards.Unwrap(500), 500);  // no wrap: a small step back
}

// Takes a full year and a month from 1 to 12 and converts them to tm's offsets.
tm Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(TmToSeconds, KnownDates) {
  EXPECT_EQ(TmToSeconds(Date(2000, 2, 29)), 951782400);
  EXPECT_EQ(TmToSeconds(Date(2000, 2, 29)) / 86400, 11016);
  EXPECT_EQ(TmToSeconds(Date(1970, 1, 1)), 0);
  EXPECT_EQ(TmToSeconds(Date(1970, 1, 1, 23, 59, 59)), 86399);
  // Exactly 2^31 seconds, one past the largest signed 32-bit value.
  EXPECT_EQ(TmToSeconds(Date(2038, 1, 19, 3, 14, 8)), 2147483648ll);
}

TEST(TmToSeconds, Invalid) {
  tm cases[] = {
      Date(1900, 2, 29),    Date(1969, 12, 31),      Date(2001, 2, 29),          Date(2000, 13, 1),
      Date(2000, 1, 1, 24), Date(2000, 1, 1, 0, 60), Date(2000, 1, 1, 0, 0, 60), Date(2000, 4, 31),
      Date(2000, 1, 0),     Date(2000, 0, 1)};
  for (const tm& t : cases) {
    EXPECT_EQ(TmToSeconds(t), -1) << t.tm_year << " " << t.tm_mon << " " << t.tm_mday;
  }
  tm huge = Date(2000, 1, 1);
  huge.tm_year = INT_MAX;  // the year is formed in 64 bits
  const int64_t seconds = TmToSeconds(huge);
  EXPECT_GT(seconds, 0);
  huge.tm_mon = 1;
  huge.tm_mday = 29;  // year INT_MAX + 1900 = 2147485547: not a leap year
  EXPECT_EQ(TmToSeconds(huge), -1);
}

TEST(TmToSeconds, MatchesTimegm) {
  // A fixed seed makes every run draw the same dates.
  std::mt19937 rng(12345);
  for (int i = 0; i < 10000; ++i) {
    tm t = {};
    // Years 1970 to 3000.
    t.tm_year = std::uniform_int_distribution<int>(70, 1100)(rng);
    t.tm_mon = std::uniform_int_distribution<int>(0, 11)(rng);
    t.tm_mday = std::uniform_int_distribution<int>(1, 31)(rng);
    t.tm_hour = std::uniform_int_distribution<int>(0, 23)(rng);
    t.tm_min = std::uniform_int_distribution<int>(0, 59)(rng);
    t.tm_sec = std::uniform_int_distribution<int>(0, 59)(rng);
    tm copy = t;
    const time_t expected = timegm(&copy);
    // timegm normalises its argument in place, so a day such as April 31 becomes May 1 and the day
    // changes.
    if (copy.tm_mday != t.tm_mday) {  // not a real date: timegm normalised it
      EXPECT_EQ(TmToSeconds(t), -1);
      continue;
    }
    EXPECT_EQ(TmToSeconds(t), static_cast<int64_t>(expected))
        << t.tm_year << "-" << t.tm_mon << "-" << t.tm_mday;
  }
}

}  // namespace
}  // namespace rtc
