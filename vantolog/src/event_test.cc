/*
 * Checks Event in its two reset modes, as the tests use the constructor: the first flag picks
 * manual reset and the second the starting state. It also checks a forever wait woken from another
 * thread, a timed wait that runs out, and how EventDeadline carries microseconds into seconds.
 */
#include "vantolog/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal.h"
#include "vantolog/time_utils.h"

namespace rtc {
namespace {

TEST(Event, AutomaticResetConsumesOneSet) {
  Event event(false, false);
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  Event initially(false, true);
  EXPECT_TRUE(initially.Wait(0));
  EXPECT_FALSE(initially.Wait(0));
}

TEST(Event, ManualResetStaysSignalled) {
  Event event(true, false);
  event.Set();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, ForeverWaitWokenByAnotherThread) {
  Event event(false, false);
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.Wait(Event::kForever));
  setter.join();
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, TimedWaitRunsOut) {
  Event event(false, false);
  const int64_t start = SystemTimeMillis();
  EXPECT_FALSE(event.Wait(50));
  EXPECT_GE(SystemTimeMillis() - start, 50);
}

TEST(EventDeadline, CarriesIntoSeconds) {
  struct Case {
    timeval now;
    int ms;
    time_t sec;
    long nsec;
  } cases[] = {
      {{100, 999600}, 1500, 102, 499600000}, {{100, 0}, 0, 100, 0},   {{100, 250000}, 750, 101, 0},
      {{7, 999999}, 999, 8, 998999000},      {{7, 1}, 2000, 9, 1000},
  };
  // Worked case: {100 s, 999600 us} plus 1500 ms is 100.9996 s + 1.5 s = 102.4996 s, so the
  // seconds carry to 102 and the remainder is 499600000 ns.
  for (const Case& c : cases) {
    timespec ts = internal::EventDeadline(c.now, c.ms);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.ms;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ms;
  }
}

}  // namespace
}  // namespace rtc
