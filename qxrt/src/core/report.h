// Failure reports and log lines of the accelerator runtime.
//
// A function that fails writes a three-line failure report to standard error
// (status name, build identifier, source line) and returns the status:
//
//   if (out == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
//   QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayReserve(&array, n));  // adds its own report
//
// Log lines carry a header with time stamp, pid, tid, line, function and
// build identifier; the message is a printf format:
//
//   QXRT_LOG_ERROR("Fail to open %s\n", path);   // stderr, always
//   QXRT_LOG_WARN("odd value %d\n", v);          // stderr, always
//   QXRT_LOG_INFO(1, "loaded %s\n", name);       // stdout, when level >= 1
#ifndef QXRT_CORE_REPORT_H_
#define QXRT_CORE_REPORT_H_

#include <stdint.h>

#include <atomic>

#include "qxrt/qxrt_core.h"

// Size of the buffer qxrtInternalFormatLogTime writes into.
#define QXRT_LOG_TIME_BUFFER_SIZE 32

extern "C" {

QXRT_API int qxrtInternalGetPid(void);
// Kernel thread id of the calling thread.
QXRT_API int qxrtInternalGetTid(void);
// Writes "[hh:mm:ss:mmm:uuu]" (hour in UTC+8) of the wall clock into buffer.
QXRT_API void qxrtInternalFormatLogTime(char buffer[QXRT_LOG_TIME_BUFFER_SIZE]);
// The same for a given time since the epoch.
QXRT_API void qxrtInternalFormatLogTimeAt(char buffer[QXRT_LOG_TIME_BUFFER_SIZE], int64_t seconds,
                                          int64_t microseconds);
// "%s\n" / "%d\n" to standard error: the lines of a failure report.
QXRT_API void qxrtInternalPrintErrorText(const char* text);
QXRT_API void qxrtInternalPrintErrorLine(int line);

// "file=" followed by the 40 hexadecimal digits of the source revision.
QXRT_API const char* qxrtInternalGetBuildId(void);

// Writes the failure report of status at line; returns status.
QXRT_API enumqxrtError qxrtInternalReport(enumqxrtError status, int line);

// Log lines; use the QXRT_LOG_* macros.
QXRT_API void qxrtInternalLogError(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
QXRT_API void qxrtInternalLogWarn(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
QXRT_API void qxrtInternalLogInfo(int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The process-wide log level (0 until qxrtSetLogLevel sets it).
QXRT_API extern std::atomic<int32_t> qxrt_log_level;

}  // extern "C"

inline int32_t qxrtInternalGetLogLevel() {
  return qxrt_log_level.load(std::memory_order_relaxed);
}

// Failure report at this line; evaluates to the status.
#define QXRT_REPORT(status) qxrtInternalReport((status), __LINE__)

// Evaluates expr (an enumqxrtError); on failure writes this level's report
// and returns the status from the enclosing function.
#define QXRT_RETURN_IF_ERROR(expr)                            \
  do {                                                        \
    const enumqxrtError qxrt_status_ = (expr);                \
    if (qxrt_status_ != qxrtSuccess) return QXRT_REPORT(qxrt_status_); \
  } while (0)

#define QXRT_LOG_ERROR(...) qxrtInternalLogError(__LINE__, __func__, __VA_ARGS__)
#define QXRT_LOG_WARN(...) qxrtInternalLogWarn(__LINE__, __func__, __VA_ARGS__)
#define QXRT_LOG_INFO(verbosity, ...)                                           \
  do {                                                                          \
    if (qxrtInternalGetLogLevel() >= (verbosity))                               \
      qxrtInternalLogInfo(__LINE__, __func__, __VA_ARGS__);                     \
  } while (0)

#endif  // QXRT_CORE_REPORT_H_
