// Status names, failure reports, log lines, the log time stamp and the log
// level.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>

#include "core/report.h"
#include "qxrt/qxrt_qxm.h"

#ifndef QXRT_BUILD_REVISION
// The fallback keeps the revision at 40 digits so the size check on kBuildId still holds.
#define QXRT_BUILD_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {

// Printed as the second line of each report and at the end of each log header.
constexpr const char kBuildId[] = "file=" QXRT_BUILD_REVISION;
// 5 bytes for "file=", 40 for the revision and 1 for the terminating NUL.
static_assert(sizeof(kBuildId) == 5 + 40 + 1, "the build revision is 40 hexadecimal digits");

// Returned for codes outside the table and stored in the table for the gap at 53.
constexpr const char kUnregistered[] = "unregistered error code.";

// Indexed by status code: entry i must hold the name of code i.
constexpr const char* kErrorNames[] = {
    "qxrtSuccess",
    "qxrtErrorCannotOpenFile",
    "qxrtErrorQXMIdIsBusy",
    "qxrtErrorQXMSlotIsFull",
    "qxrtErrorQXMAlreadyLoaded",
    "qxrtErrorQXMCCForDifferentMARCH",
    "qxrtErrorQXMCRC32VerifyFail",
    "qxrtErrorMemoryAllocationFail",
    "qxrtErrorMemoryOverflow",
    "qxrtErrorNumericOverflow",
    "qxrtErrorIllegalCoreMask",
    "qxrtErrorIllegalMARCH",
    "qxrtErrorIllegalQXM",
    "qxrtErrorIllegalQXMHandle",
    "qxrtErrorIllegalElementType",
    "qxrtErrorIllegalInputSourceType",
    "qxrtErrorIllegalRegionType",
    "qxrtErrorIllegalRIID",
    "qxrtErrorIllegalRegisterValue",
    "qxrtErrorIllegalOutputRegion",
    "qxrtErrorIllegalIntermediateRegion",
    "qxrtErrorIllegalHeapRegion",
    "qxrtErrorIllegalRIConfig",
    "qxrtErrorIllegalRegisterType",
    "qxrtErrorIllegalCPUOperator",
    "qxrtErrorIllegalLayout",
    "qxrtErrorIllegalMemoryRead",
    "qxrtErrorIllegalModel",
    "qxrtErrorInvalidQXMHandle",
    "qxrtErrorInvalidModelHandle",
    "qxrtErrorInvalidFeatureHandle",
    "qxrtErrorInvalidModelName",
    "qxrtErrorInvalidInputIndex",
    "qxrtErrorInvalidOutputIndex",
    "qxrtErrorInvalidOutputNumber",
    "qxrtErrorInvalidBatchCount",
    "qxrtErrorInvalidSegmentIndex",
    "qxrtErrorInvalidInterruptNum",
    "qxrtErrorInvalidResizerParam",
    "qxrtErrorInvalidDataWork",
    "qxrtErrorInvalidAddress",
    "qxrtErrorInvalidRle",
    "qxrtErrorInvalidRoi",
    "qxrtErrorInvalidMemoryPool",
    "qxrtErrorInvalidConfig",
    "qxrtErrorOPUCPUMemcpyFail",
    "qxrtErrorOPUMemAllocFail",
    "qxrtErrorOPUCPUMemAllocFail",
    "qxrtErrorRiIsNotInUse",
    "qxrtErrorRiIsInUse",
    "qxrtErrorFunccallSlotNotEnough",
    "qxrtErrorFunctionNotImplemented",
    "qxrtErrorIncompatibleVersion",
    kUnregistered,  // 53 is not a status code
    "qxrtErrorAccessToEmptyData",
    "qxrtErrorOutputCrc32VerifyFail",
    "qxrtErrorInvalidOutputData",
    "qxrtErrorForDeveloper",
    "qxrtErrorSimExecutorFail",
    "qxrtErrorInvalidFunccall",
    "qxrtErrorInvalidInstruction",
    "qxrtErrorInvalidField",
    "qxrtErrorLibOpenFail",
};
// qxrtErrorLibOpenFail is 62, so the table has 63 entries for codes 0 to 62.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == qxrtErrorLibOpenFail + 1,
              "one name per status code");

// The header of an error line is formatted into this many bytes with one
// byte less as limit, so a long header keeps its first 254 characters.
constexpr size_t kErrorHeaderBuffer = 256;

}  // namespace

extern "C" {

// The level that QXRT_LOG_INFO lines are compared with; the tests show a line with level n
// appearing only when n is at most this value. It is written only with relaxed ordering.
std::atomic<int32_t> qxrt_log_level{0};

// The range check comes before indexing, so negative codes and codes above 62 get kUnregistered.
const char* qxrtGetErrorName(int code) {
  if (code < 0 || code > qxrtErrorLibOpenFail) return kUnregistered;
  return kErrorNames[code];
}

int qxrtInternalGetPid(void) { return static_cast<int>(getpid()); }

// The kernel thread id from the gettid system call, which is the value the log lines print.
int qxrtInternalGetTid(void) { return static_cast<int>(syscall(SYS_gettid)); }

// Example: seconds 84600 gives hour (23 + 8) % 24 = 7, minute 1410 % 60 = 30 and second 0, and
// microseconds 123456 gives 123 ms and 456 µs: "[07:30:00:123:456]". Microseconds are expected to
// be below one million so that each field has three digits.
void qxrtInternalFormatLogTimeAt(char buffer[QXRT_LOG_TIME_BUFFER_SIZE], int64_t seconds,
                                 int64_t microseconds) {
  // The hour is that of UTC+8 whatever the machine's time zone.
  const int hour = static_cast<int>((seconds / 3600 + 8) % 24);
  const int minute = static_cast<int>((seconds / 60) % 60);
  const int second = static_cast<int>(seconds % 60);
  const int milli = static_cast<int>(microseconds / 1000);
  const int micro = static_cast<int>(microseconds % 1000);
  snprintf(buffer, QXRT_LOG_TIME_BUFFER_SIZE, "[%02d:%02d:%02d:%03d:%03d]", hour, minute, second,
           milli, micro);
}

// Formats the current wall-clock time from gettimeofday.
void qxrtInternalFormatLogTime(char buffer[QXRT_LOG_TIME_BUFFER_SIZE]) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  qxrtInternalFormatLogTimeAt(buffer, now.tv_sec, now.tv_usec);
}

void qxrtInternalPrintErrorText(const char* text) { fprintf(stderr, "%s\n", text); }

void qxrtInternalPrintErrorLine(int line) { fprintf(stderr, "%d\n", line); }

const char* qxrtInternalGetBuildId(void) { return kBuildId; }

// Writes three stderr lines (status name, build id, line number) and returns status unchanged, so
// a caller can return the call's result directly.
enumqxrtError qxrtInternalReport(enumqxrtError status, int line) {
  qxrtInternalPrintErrorText(qxrtGetErrorName(status));
  qxrtInternalPrintErrorText(kBuildId);
  qxrtInternalPrintErrorLine(line);
  return status;
}

// The header limit is kErrorHeaderBuffer - 1 = 255 bytes including the NUL, so at most 254
// characters are kept. A header that fits already ends in a blank, and the "%s " adds a second one
// before the message. The message itself is never cut.
void qxrtInternalLogError(int line, const char* function, const char* format, ...) {
  char stamp[QXRT_LOG_TIME_BUFFER_SIZE];
  qxrtInternalFormatLogTime(stamp);
  char header[kErrorHeaderBuffer];
  snprintf(header, kErrorHeaderBuffer - 1, "%s %d %d [QXRT ERROR] (LINE %d in %s from %s) ", stamp,
           qxrtInternalGetPid(), qxrtInternalGetTid(), line, function, kBuildId);
  fprintf(stderr, "%s ", header);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Same layout as the error line but printed straight to stderr, so there is no cut and only the
// one blank from the format.
void qxrtInternalLogWarn(int line, const char* function, const char* format, ...) {
  char stamp[QXRT_LOG_TIME_BUFFER_SIZE];
  qxrtInternalFormatLogTime(stamp);
  fprintf(stderr, "%s %d %d [QXRT WARN] (LINE %d in %s from %s) ", stamp, qxrtInternalGetPid(),
          qxrtInternalGetTid(), line, function, kBuildId);
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}

// Writes to stdout rather than stderr, with a lower-case tag and pid= and tid= labels.
void qxrtInternalLogInfo(int line, const char* function, const char* format, ...) {
  char stamp[QXRT_LOG_TIME_BUFFER_SIZE];
  qxrtInternalFormatLogTime(stamp);
  // Neither write is retried; the error of the later failed one is shown.
  bool failed = false;
  int failed_errno = 0;
  // errno is read immediately after the failed write, before any other call can change it.
  if (fprintf(stdout, "%s pid=%d tid=%d [qxrt info] (line %d in %s from %s) ", stamp,
              qxrtInternalGetPid(), qxrtInternalGetTid(), line, function, kBuildId) < 0) {
    failed = true;
    failed_errno = errno;
  }
  va_list args;
  va_start(args, format);
  if (vfprintf(stdout, format, args) < 0) {
    failed = true;
    failed_errno = errno;
  }
  va_end(args);
  // The failure message ends without a newline.
  if (failed) fprintf(stderr, "fail to print to the log file: %s", strerror(failed_errno));
}

// An unset variable leaves the level at 0. The version line is printed even in that case, and the
// result is always 0.
int qxrtSetLogLevel(void) {
  int32_t level = 0;
  if (const char* text = getenv("QXRT_LOG_LEVEL")) {
    // Decimal; text without a number gives 0, values beyond int saturate.
    const long value = strtol(text, nullptr, 10);
    // Clamps to the int32 range; for example "99999999999999" becomes INT_MAX where long is 64
    // bits wide.
    level = static_cast<int32_t>(value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value);
  }
  qxrt_log_level.store(level, std::memory_order_relaxed);
  qxrt_version_t version;
  qxrtGetVersion(&version);
  printf("[QXRT] set log level as %d. version = %s\n", level, version.version);
  return 0;
}

}  // extern "C"
