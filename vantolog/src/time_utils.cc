/*
 * Supplies a monotonic nanosecond clock that a test can replace through an atomic pointer, with
 * millisecond, microsecond, 32-bit and TimeAfter values derived from it by integer division. Also
 * unwraps 32-bit timestamps into 64-bit ones and converts a UTC broken-down date to seconds since
 * 1970. TimeNanos reads the pointer on each call, so every derived value follows an installed test
 * clock, while SystemTimeNanos and SystemTimeMillis always read CLOCK_MONOTONIC. A wrap handler
 * keeps its last value and wrap count between calls, so one instance must see one stream's
 * timestamps in arrival order.
 */
#include "vantolog/time_utils.h"

#include <atomic>

namespace rtc {
namespace {

constexpr uint64_t kNumNanosecsPerSec = 1000000000;
constexpr uint64_t kNumNanosecsPerMillisec = 1000000;
constexpr uint64_t kNumNanosecsPerMicrosec = 1000;

// Null means the system clock is used; the pointer is only stored, so the object must outlive its
// installation.
std::atomic<ClockInterface*> g_clock{nullptr};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

ClockInterface::~ClockInterface() = default;

ClockInterface* SetClockForTesting(ClockInterface* clock) { return g_clock.exchange(clock); }

uint64_t SystemTimeNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNumNanosecsPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t SystemTimeMillis() {
  return static_cast<int64_t>(SystemTimeNanos() / kNumNanosecsPerMillisec);
}

uint64_t TimeNanos() {
  const ClockInterface* clock = g_clock.load();
  return clock != nullptr ? clock->TimeNanos() : SystemTimeNanos();
}

int64_t TimeMillis() { return static_cast<int64_t>(TimeNanos() / kNumNanosecsPerMillisec); }

// Keeps only the low 32 bits of the millisecond count, so the value wraps about every 49.7 days;
// compare such values with TimeDiff32.
uint32_t Time32() { return static_cast<uint32_t>(TimeNanos() / kNumNanosecsPerMillisec); }

int64_t TimeMicros() { return static_cast<int64_t>(TimeNanos() / kNumNanosecsPerMicrosec); }

int64_t TimeAfter(int64_t elapsed_ms) { return TimeMillis() + elapsed_ms; }

int64_t TimeDiff(int64_t later, int64_t earlier) { return later - earlier; }

int32_t TimeDiff32(uint32_t later, uint32_t earlier) {
  // The unsigned subtraction wraps modulo 2^32 and the cast reads it as signed, so later 5 and
  // earlier 0xFFFFFFFB give 10; this holds while the real gap is under 2^31.
  return static_cast<int32_t>(later - earlier);
}

// A wrap count of -1 marks that no timestamp has been seen yet.
TimestampWrapAroundHandler::TimestampWrapAroundHandler() : last_ts_(0), num_wrap_(-1) {}

int64_t TimestampWrapAroundHandler::Unwrap(uint32_t ts) {
  constexpr int64_t kWrap = int64_t{1} << 32;
  if (num_wrap_ == -1) {
    last_ts_ = ts;
    num_wrap_ = 0;
    return ts;
  }
  if (ts >= last_ts_) {
    // A jump of almost a whole period forwards is a late value from before
    // the last wrap.
    if (ts - last_ts_ > 0xF0000000u) return ts + (num_wrap_ - 1) * kWrap;
  } else if (ts <= 0x0FFFFFFEu && last_ts_ >= 0xF0000000u) {
    // A wrap counts only when the value moves from the top sixteenth of the range to near zero;
    // any other step back, such as 1000 then 500, keeps the count.
    ++num_wrap_;
  }
  last_ts_ = ts;
  // After 0xFFFFFFF0 and then 0x10, the count is 1 and the result is 0x100000010.
  return ts + num_wrap_ * kWrap;
}

// Returns -1 for a year before 1970, a month outside 0 to 11, a day outside its month, or an hour,
// minute or second above its maximum.
int64_t TmToSeconds(const tm& tm) {
  static const int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  static const int kCumulativeDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t year = int64_t{tm.tm_year} + 1900;
  const int month = tm.tm_mon;
  const int day = tm.tm_mday;
  if (year < 1970 || day < 1 || month < 0 || month > 11) return -1;
  const bool leap = IsLeapYear(year);
  if (day > kDaysInMonth[month] + (leap && month == 1 ? 1 : 0)) return -1;
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return -1;

  // Leap days from 1970 up to and including `year`; 477 is their count up to
  // 1969.
  int64_t days = (year - 1970) * 365 + (year / 4 - year / 100 + year / 400 - 477);
  // The leap-day count includes the current year's, which January and February have not reached
  // yet. For 2000-02-29: 10950 + 8 = 10958, minus 1 here, plus 31 + 29 - 1 gives 11016 days.
  if (leap && month < 2) days -= 1;
  days += kCumulativeDays[month] + day - 1;
  // 11016 days times 86400 gives 951782400.
  return ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
}

}  // namespace rtc
