/*
 * Builds log records and hands them out. A LogMessage constructor writes the prefix: an optional
 * elapsed time, then the file base name with the line, then an optional tag. The caller streams
 * the body. The destructor adds any error context and a newline, writes the record to stderr when
 * it reaches dbg_sev_, then passes it under LogCrit to each registered sink whose own minimum it
 * meets. min_sev_ is kept at the lowest of the stderr threshold and every sink minimum.
 * LogMultiline dumps buffers as hex rows or text lines, and LogMultilineState carries
 * unprintable-byte counts across calls.
 */
#include "vantolog/logging.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iomanip>
#include <new>
#include <utility>
#include <vector>

#include "internal.h"
#include "vantolog/critical_section.h"
#include "vantolog/string_encode.h"
#include "vantolog/time_utils.h"

namespace rtc {
namespace {

// Tag used when no tag is given; OutputToDebug receives it but ignores it.
const char kDefaultTag[] = "vanto";

// One entry per registration: the sink and the lowest severity it wants. The same sink may appear
// more than once.
typedef std::vector<std::pair<LogSink*, int>> StreamList;

// The library lock and the sink list are never destroyed, so that a record
// written by another object's destructor at exit still finds them.
CriticalSection& LogCrit() {
  // A function-local static is built once, even when the first calls come from several threads.
  static CriticalSection* const crit = new CriticalSection();
  return *crit;
}

StreamList& Streams() {
  static StreamList* const streams = new StreamList();
  return *streams;
}

// Built during static initialisation, like the rest of the library state.
[[maybe_unused]] const bool g_log_state_ready = (LogCrit(), Streams(), true);

}  // namespace

namespace internal {

// setw applies only to the next value, so it is set again before the milliseconds. Example: 7040
// gives "[007:040] ". Seconds above 999 widen the field, so 1234500 gives "[1234:500] ". The fill
// goes back to a blank so that a later setw on the caller's stream pads with blanks.
void StreamElapsedPrefix(std::ostream& os, int64_t elapsed_ms) {
  if (elapsed_ms < 0) elapsed_ms = 0;
  os << "[" << std::setfill('0') << std::setw(3) << elapsed_ms / 1000 << ":" << std::setw(3)
     << elapsed_ms % 1000 << std::setfill(' ') << "] ";
}

// strrchr gives null when a separator is absent, so whichever separator comes later wins.
// "a/b\\c.cc" gives "c.cc", a path with neither gives the whole path, and "dir/" gives "".
const char* FileBaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* backslash = strrchr(path, '\\');
  const char* last = slash > backslash ? slash : backslash;
  return last ? last + 1 : path;
}

}  // namespace internal

// Starts at LS_NONE. UpdateMinLogSeverity recomputes it whenever the stderr threshold or the sink
// list changes.
std::atomic<int> LogMessage::min_sev_{LS_NONE};
// Threshold for stderr output, compared in the destructor.
std::atomic<int> LogMessage::dbg_sev_{LS_NONE};
std::atomic<bool> LogMessage::log_to_stderr_{true};
std::atomic<bool> LogMessage::timestamp_{false};
std::atomic<bool> LogMessage::thread_{false};

LogSink::~LogSink() = default;

// The table ends at the first entry with a null label. The first matching value wins, so a
// repeated value never reaches its later label. A null table gives null.
const char* FindLabel(int value, const ConstantLabel* entries) {
  if (entries == nullptr) return nullptr;
  for (; entries->label != nullptr; ++entries) {
    if (entries->value == value) return entries->label;
  }
  return nullptr;
}

// Zero is "No error" whatever the table holds. An unmatched code prints as its unsigned bits in
// eight hex digits, so -1 gives "0xffffffff" and 26 gives "0x0000001a". The 16-byte buffer holds
// the 10 characters and the terminator.
std::string ErrorName(int err, const ConstantLabel* table) {
  if (err == 0) return "No error";
  if (table != nullptr) {
    if (const char* label = FindLabel(err, table)) return label;
  }
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%08x", static_cast<unsigned>(err));
  return buffer;
}

// The module argument is ignored. The error context goes into extra_ rather than the stream, so
// the destructor can place it after the caller's body.
LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev, LogErrorContext err_ctx,
                       int err, const char* /*module*/)
    : severity_(sev), tag_(kDefaultTag) {
  if (timestamp_.load(std::memory_order_relaxed)) {
    const int64_t now = SystemTimeMillis();
    // The first call to LogStartTime fixes the start, so the first timestamped record shows
    // elapsed 0.
    const int64_t elapsed = TimeDiff(now, LogStartTime());
    // Called only so the wall-clock start is fixed at the same first timestamped record.
    WallClockStartTime();
    internal::StreamElapsedPrefix(print_stream_, elapsed);
  }
  if (file != nullptr) {
    print_stream_ << "(" << internal::FileBaseName(file) << ":" << line << "): ";
  }
  // ERRCTX_ERRNO adds the strerror text. Any other context that is not ERRCTX_NONE gives only the
  // hex code.
  if (err_ctx != ERRCTX_NONE) {
    std::ostringstream tmp;
    // Uses a separate stream, so hex mode and the zero fill never reach print_stream_.
    tmp << "[0x" << std::setfill('0') << std::hex << std::setw(8) << err << "]";
    if (err_ctx == ERRCTX_ERRNO) tmp << " " << strerror(err);
    extra_ = tmp.str();
  }
}

// The tag replaces the default one and follows the location, as in "(B:39): VR:ERROR: ".
LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev, const std::string& tag)
    : LogMessage(file, line, sev, ERRCTX_NONE, 0, nullptr) {
  tag_ = tag;
  print_stream_ << tag << ": ";
}

// A temporary LogMessage emits its record when the full expression that built it ends.
LogMessage::~LogMessage() {
  if (!extra_.empty()) print_stream_ << " : " << extra_;
  print_stream_ << std::endl;
  // The stderr write happens before the lock is taken, so only sink delivery is serialised by
  // LogCrit.
  const std::string text = print_stream_.str();
  if (severity_ >= dbg_sev_.load(std::memory_order_relaxed)) {
    OutputToDebug(text, severity_, tag_);
  }
  CritScope cs(&LogCrit());
  // Indexing instead of iterating: a sink may add or remove sinks from
  // inside OnLogRecord (the lock is recursive).
  StreamList& streams = Streams();
  // size() is read on each pass, so a sink appended during delivery is reached by this same
  // record.
  for (size_t i = 0; i < streams.size(); ++i) {
    // The pair is copied because a sink that registers another sink can make the vector
    // reallocate.
    const std::pair<LogSink*, int> entry = streams[i];
    if (severity_ >= entry.second) entry.first->OnLogRecord(text);
  }
}

// The lock is needed because UpdateMinLogSeverity reads the sink list.
void LogMessage::LogToDebug(LoggingSeverity min_sev) {
  dbg_sev_.store(min_sev, std::memory_order_relaxed);
  CritScope cs(&LogCrit());
  UpdateMinLogSeverity();
}

void LogMessage::LogTimestamps(bool on) { timestamp_.store(on, std::memory_order_relaxed); }

void LogMessage::LogThreads(bool on) { thread_.store(on, std::memory_order_relaxed); }

void LogMessage::SetLogToStderr(bool log_to_stderr) {
  log_to_stderr_.store(log_to_stderr, std::memory_order_relaxed);
}

// No duplicate check: a sink added twice needs two removals.
void LogMessage::AddLogToStream(LogSink* sink, LoggingSeverity min_sev) {
  CritScope cs(&LogCrit());
  Streams().emplace_back(sink, min_sev);
  UpdateMinLogSeverity();
}

// Removes only the first matching entry. An unregistered sink changes nothing apart from the
// recomputed minimum.
void LogMessage::RemoveLogToStream(LogSink* sink) {
  CritScope cs(&LogCrit());
  StreamList& streams = Streams();
  for (auto it = streams.begin(); it != streams.end(); ++it) {
    if (it->first == sink) {
      streams.erase(it);
      break;
    }
  }
  UpdateMinLogSeverity();
}

// Gives the lowest minimum among matching entries, or LS_NONE when none match. A null sink matches
// every entry.
int LogMessage::GetLogToStream(LogSink* sink) {
  CritScope cs(&LogCrit());
  int sev = LS_NONE;
  for (const auto& entry : Streams()) {
    if ((sink == nullptr || entry.first == sink) && entry.second < sev) sev = entry.second;
  }
  return sev;
}

// The caller must hold LogCrit. Example: a stderr threshold of LS_INFO and one sink at LS_TRACE
// give LS_TRACE.
void LogMessage::UpdateMinLogSeverity() {
  int min_sev = dbg_sev_.load(std::memory_order_relaxed);
  for (const auto& entry : Streams()) {
    if (entry.second < min_sev) min_sev = entry.second;
  }
  min_sev_.store(min_sev, std::memory_order_relaxed);
}

// Words are read left to right. A level word sets current_level, and "debug" copies current_level
// into the stderr threshold. So "info debug" gives LS_INFO, while "debug info" gives the starting
// LS_VERBOSE. Unknown words change nothing.
void LogMessage::ConfigureLogging(const char* params) {
  if (params == nullptr) return;
  LoggingSeverity current_level = LS_VERBOSE;
  // Starts from the present threshold, so a string without "debug" keeps it.
  LoggingSeverity debug_level = static_cast<LoggingSeverity>(dbg_sev_.load());

  static const struct {
    const char* word;
    LoggingSeverity level;
  } kLevels[] = {{"sensitive", LS_SENSITIVE}, {"verbose", LS_VERBOSE}, {"info", LS_INFO},
                 {"warning", LS_WARNING},     {"error", LS_ERROR},     {"none", LS_NONE}};

  std::vector<std::string> tokens;
  // Any empty tokens from repeated blanks match no word and change nothing.
  tokenize(params, ' ', &tokens);
  for (const std::string& token : tokens) {
    if (token == "tstamp") {
      LogTimestamps(true);
    } else if (token == "thread") {
      LogThreads(true);
    } else if (token == "debug") {
      debug_level = current_level;
    } else {
      for (const auto& entry : kLevels) {
        if (token == entry.word) current_level = entry.level;
      }
    }
  }
  // Always called, even when the level is unchanged, which also recomputes min_sev_.
  LogToDebug(debug_level);
}

// Severity and tag are ignored. The flush after each record puts it on stderr at once.
void LogMessage::OutputToDebug(const std::string& text, LoggingSeverity /*sev*/,
                               const std::string& /*tag*/) {
  if (!log_to_stderr_.load(std::memory_order_relaxed)) return;
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

int64_t LogMessage::LogStartTime() {
  static const int64_t g_start = SystemTimeMillis();
  return g_start;
}

// Seconds since the epoch, truncated to 32 bits and fixed by the first call.
uint32_t LogMessage::WallClockStartTime() {
  static const uint32_t g_start_wallclock = static_cast<uint32_t>(time(nullptr));
  return g_start_wallclock;
}

}  // namespace rtc

namespace rtc {
namespace {

// Printable ASCII only: blank through '~'.
bool IsPrintable(unsigned char ch) { return ch >= 0x20 && ch < 0x7f; }

// Blank and the control characters from tab to carriage return.
bool IsWhiteSpace(unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Every record of LogMultiline: "<label><direction><text>".
void LogMultilineRecord(LoggingSeverity sev, const char* label, bool input, const char* text) {
  // The location is this file's line, not the caller's, so every such record starts
  // "(logging.cc:".
  LogMessage(__FILE__, __LINE__, sev).stream() << label << (input ? " << " : " >> ") << text;
}

void LogUnprintableCount(LoggingSeverity sev, const char* label, bool input, size_t count) {
  const std::string text = "## " + std::to_string(count) + " consecutive unprintable ##";
  LogMultilineRecord(sev, label, input, text.c_str());
}

// Each row shows up to 24 bytes: a 24-column text part, a blank, a 55-column hex part and a blank.
// Byte i goes at column 2*i + i/4, so every four bytes add one blank: bytes 0 to 4 print as
// "41424344 45". A short last row is padded with blanks to the same width.
void LogHexRows(LoggingSeverity sev, const char* label, bool input, const unsigned char* data,
                size_t len) {
  constexpr size_t kLineSize = 24;
  // Two digits per byte and one more blank after every four bytes.
  constexpr size_t kHexColumn = kLineSize * 9 / 4 + 1;
  while (len > 0) {
    const size_t line_len = std::min(len, kLineSize);
    std::string ascii(kLineSize, ' ');
    std::string hex(kHexColumn, ' ');
    for (size_t i = 0; i < line_len; ++i) {
      const unsigned char ch = data[i];
      ascii[i] = IsPrintable(ch) ? static_cast<char>(ch) : '.';
      hex[2 * i + i / 4] = hex_encode(static_cast<unsigned char>(ch >> 4));
      hex[2 * i + i / 4 + 1] = hex_encode(ch & 0xf);
    }
    const std::string text = ascii + " " + hex + " ";
    LogMultilineRecord(sev, label, input, text.c_str());
    data += line_len;
    len -= line_len;
  }
}

}  // namespace

// The direction picks the state slot: input uses index 1. Null data only flushes that direction's
// pending count. Hex mode ignores the state. Below the log threshold nothing happens, the state
// included.
void LogMultiline(LoggingSeverity sev, const char* label, bool input, const void* data, size_t len,
                  bool hex_mode, LogMultilineState* state) {
  if (!LogMessage::Loggable(sev)) return;
  const int direction = input ? 1 : 0;

  if (data == nullptr) {
    if (state != nullptr && state->unprintable_count_[direction] != 0) {
      LogUnprintableCount(sev, label, input, state->unprintable_count_[direction]);
      state->unprintable_count_[direction] = 0;
    }
    return;
  }

  const unsigned char* udata = static_cast<const unsigned char*>(data);
  if (hex_mode) {
    LogHexRows(sev, label, input, udata, len);
    return;
  }

  size_t unprintable = state != nullptr ? state->unprintable_count_[direction] : 0;
  const unsigned char* const end = udata + len;
  while (udata < end) {
    const unsigned char* line = udata;
    const unsigned char* end_of_line =
        static_cast<const unsigned char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (end_of_line == nullptr) end_of_line = end;
    // A line holding a zero byte runs to the end of the data.
    if (memchr(line, '\0', static_cast<size_t>(end_of_line - line)) != nullptr) end_of_line = end;
    // The newline is consumed with its line, so it counts toward an unprintable run.
    udata = end_of_line < end ? end_of_line + 1 : end;

    bool printable = true;
    bool all_white = true;
    for (const unsigned char* p = line; p < end_of_line; ++p) {
      if (IsWhiteSpace(*p)) continue;
      all_white = false;
      if (!IsPrintable(*p)) {
        printable = false;
        break;
      }
    }
    // While a run is pending, a line shorter than four bytes or made only of whitespace joins it.
    // Example: in "hello\n\x01\x02\x03\n\nworld", the control line adds 4 and the empty line adds
    // 1, so "## 5 consecutive unprintable ##" comes before "world".
    if (unprintable != 0 && (end_of_line - line < 4 || all_white)) printable = false;
    if (!printable) {
      // Each pending run is reported only when a printable line follows, or through a later call
      // with null data.
      unprintable += static_cast<size_t>(udata - line);
      continue;
    }
    if (unprintable != 0) {
      LogUnprintableCount(sev, label, input, unprintable);
      unprintable = 0;
    }
    while (end_of_line > line && IsWhiteSpace(end_of_line[-1])) --end_of_line;
    const std::string text(reinterpret_cast<const char*>(line),
                           static_cast<size_t>(end_of_line - line));
    if (text.find("Email") != std::string::npos || text.find("Passwd") != std::string::npos) {
      LogMultilineRecord(sev, label, input, "## omitted for privacy ##");
    } else {
      LogMultilineRecord(sev, label, input, text.c_str());
    }
  }
  // Whatever run is still pending at the end of the data waits in the state for the next call.
  if (state != nullptr) state->unprintable_count_[direction] = unprintable;
}

}  // namespace rtc
