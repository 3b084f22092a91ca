// The clock of every task time point and core-load stamp.
#ifndef SRC_UTIL_TIME_UTIL_H_
#define SRC_UTIL_TIME_UTIL_H_

#include <stdint.h>
#include <time.h>

namespace vanto {
namespace dnn {

struct TimeUtil {
  // Microseconds of the monotonic clock.
  static int64_t CurrentTs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_TIME_UTIL_H_
