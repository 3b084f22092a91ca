// Log records of the model runtime.
//
// A record is an rtc::LogMessage that lives for one statement: it is built
// with the source location and severity, the caller streams text into it and
// its destructor writes the finished line. Write records through the macros
// at the end of this file; they test the severity against
// LogMessage::min_sev_ before anything is built or evaluated:
//
//   VANTO_LOG(LS_TRACE) << "loaded " << count << " models";
//   VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "bad shape " << shape;
#ifndef VANTOLOG_LOGGING_H_
#define VANTOLOG_LOGGING_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <sstream>
#include <string>

// Tag of the error records that the CPU operators and some model,
// execution-plan and tensor code write (always at LS_ERROR).
inline constexpr char kVrErrorTag[] = "VR:ERROR";

namespace rtc {

// A record reaches an output when its severity is >= that output's threshold.
enum LoggingSeverity {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_TRACE = 2,
  LS_INFO = 3,
  LS_WARNING = 4,
  LS_ERROR = 5,
  LS_FATAL = 6,  // logged like any other record; the process goes on
  LS_NONE = 7,   // as a threshold, silences every record
};

// 0: no error context. Any other value appends "[0x%08x]" of the error code;
// ERRCTX_ERRNO also appends the system's text for it.
enum LogErrorContext {
  ERRCTX_NONE = 0,
  ERRCTX_ERRNO = 1,
};

// One entry of a value-to-name table; a table ends with a null label.
struct ConstantLabel {
  int value;
  const char* label;
};

// The label of the first entry whose value is `value`; null if none (or if
// `entries` is null).
const char* FindLabel(int value, const ConstantLabel* entries);
// "No error" for 0, else the table's label, else "0x%08x" of err.
std::string ErrorName(int err, const ConstantLabel* table);

// Receives every finished record (prefix and newline included) at or above
// the minimum severity it was registered with. Owned by whoever registers it.
class LogSink {
 public:
  virtual ~LogSink();
  virtual void OnLogRecord(const std::string& text) = 0;
};

class LogMessage {
 public:
  // `module` is accepted and ignored.
  LogMessage(const char* file, int line, LoggingSeverity sev, LogErrorContext err_ctx = ERRCTX_NONE,
             int err = 0, const char* module = nullptr);
  // Streams `tag` and ": " after the location.
  LogMessage(const char* file, int line, LoggingSeverity sev, const std::string& tag);
  ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return print_stream_; }

  // True when a record of severity `sev` would reach some output: one
  // relaxed load and one compare.
  static bool Loggable(LoggingSeverity sev) {
    return sev >= min_sev_.load(std::memory_order_relaxed);
  }

  static void LogToDebug(LoggingSeverity min_sev);
  static void LogTimestamps(bool on);
  static void LogThreads(bool on);
  static void SetLogToStderr(bool log_to_stderr);

  static void AddLogToStream(LogSink* sink, LoggingSeverity min_sev);
  static void RemoveLogToStream(LogSink* sink);
  // The least minimum severity of `sink`'s registrations (of all sinks when
  // null); LS_NONE when there is none.
  static int GetLogToStream(LogSink* sink);

  // Applies a blank-separated option string: "tstamp", "thread", the level
  // words "sensitive" "verbose" "info" "warning" "error" "none", and "debug"
  // (sets the standard-error threshold to the current level).
  static void ConfigureLogging(const char* params);

  static void OutputToDebug(const std::string& text, LoggingSeverity sev, const std::string& tag);

  // Monotonic milliseconds / time() seconds fixed on the first call.
  static int64_t LogStartTime();
  static uint32_t WallClockStartTime();

  // The lowest severity any output accepts. Call sites compare against it
  // (relaxed load) before building a record.
  static std::atomic<int> min_sev_;
  // The standard-error threshold.
  static std::atomic<int> dbg_sev_;
  static std::atomic<bool> log_to_stderr_;
  static std::atomic<bool> timestamp_;
  static std::atomic<bool> thread_;

 private:
  // Callers hold the library lock.
  static void UpdateMinLogSeverity();

  std::ostringstream print_stream_;
  LoggingSeverity severity_;
  std::string tag_;
  std::string extra_;
};

// Counters of consecutive unprintable bytes carried between LogMultiline
// calls: [0] output, [1] input.
struct LogMultilineState {
  size_t unprintable_count_[2] = {0, 0};
};

// Logs a block of bytes as several records at `sev`, each starting with
// `label` and " << " (input) or " >> " (output): 24-byte hex rows in hex
// mode, else one record per printable line.
void LogMultiline(LoggingSeverity sev, const char* label, bool input, const void* data, size_t len,
                  bool hex_mode, LogMultilineState* state);

// Turns the stream expression of a logging macro into void so it can stand
// in the second branch of ?:. `&` binds more loosely than `<<`.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

// VANTO_LOG(LS_ERROR) << ...: `sev` is a severity name (LS_TRACE, ...).
// Below LogMessage::min_sev_ nothing is built and the streamed values are
// not evaluated.
#define VANTO_LOG(sev)                     \
  !::rtc::LogMessage::Loggable(::rtc::sev) \
      ? (void)0                            \
      : ::rtc::LogMessageVoidify() & ::rtc::LogMessage(__FILE__, __LINE__, ::rtc::sev).stream()

// VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << ...: the line carries "tag: ".
#define VANTO_LOG_TAG(sev, tag)            \
  !::rtc::LogMessage::Loggable(::rtc::sev) \
      ? (void)0                            \
      : ::rtc::LogMessageVoidify() &       \
            ::rtc::LogMessage(__FILE__, __LINE__, ::rtc::sev, (tag)).stream()

#endif  // VANTOLOG_LOGGING_H_
