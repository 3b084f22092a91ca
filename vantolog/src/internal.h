// Pure pieces of the library, exposed for its tests.
#ifndef VANTOLOG_SRC_INTERNAL_H_
#define VANTOLOG_SRC_INTERNAL_H_

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <ostream>

namespace rtc {
namespace internal {

// "[sss:mmm] " of an elapsed time; a negative time prints as 0. The fill is
// a blank again afterwards.
void StreamElapsedPrefix(std::ostream& os, int64_t elapsed_ms);

// The text after the later of the last '/' and the last '\\'.
const char* FileBaseName(const char* path);

// Absolute deadline `milliseconds` after `now`.
timespec EventDeadline(const timeval& now, int milliseconds);

// FIFO priority for a ThreadPriority value within [min, max]; -1 when the
// range spans fewer than three steps or the value is not 1 to 5.
int FifoPriority(int priority, int min_priority, int max_priority);

}  // namespace internal
}  // namespace rtc

#endif  // VANTOLOG_SRC_INTERNAL_H_
