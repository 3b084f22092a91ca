// Clocks: monotonic milliseconds, microseconds and nanoseconds, wrap-around
// of 32-bit timestamps and UTC calendar conversion.
#ifndef VANTOLOG_TIME_UTILS_H_
#define VANTOLOG_TIME_UTILS_H_

#include <stdint.h>
#include <time.h>

namespace rtc {

class ClockInterface {
 public:
  virtual ~ClockInterface();
  virtual uint64_t TimeNanos() const = 0;
};

// Replaces the system clock of TimeNanos and the functions built on it
// (null restores it); returns the previous clock.
ClockInterface* SetClockForTesting(ClockInterface* clock);

// CLOCK_MONOTONIC; never replaced by a test clock.
uint64_t SystemTimeNanos();
int64_t SystemTimeMillis();

uint64_t TimeNanos();
int64_t TimeMillis();
uint32_t Time32();
int64_t TimeMicros();
int64_t TimeAfter(int64_t elapsed_ms);
int64_t TimeDiff(int64_t later, int64_t earlier);
// Correct across a wrap of the 32-bit clock.
int32_t TimeDiff32(uint32_t later, uint32_t earlier);

// Extends 32-bit timestamps that wrap around into 64-bit times.
class TimestampWrapAroundHandler {
 public:
  TimestampWrapAroundHandler();
  int64_t Unwrap(uint32_t ts);

 private:
  uint32_t last_ts_;
  int64_t num_wrap_;
};

// Seconds since 1970-01-01 00:00:00 of a broken-down UTC time; -1 when the
// time is invalid or before 1970.
int64_t TmToSeconds(const tm& tm);

}  // namespace rtc

#endif  // VANTOLOG_TIME_UTILS_H_
