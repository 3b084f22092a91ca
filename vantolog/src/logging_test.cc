/*
 * Exercises the logging library through stderr capture and a recording sink. LoggingTest restores
 * the process-wide flags before and after each test, because the thresholds, timestamp flag and
 * sink list are shared statics. The tests cover the line layout, error context, threshold and sink
 * arithmetic, ConfigureLogging words, and sinks that change the registrations mid-delivery. They
 * also check LogMultiline's hex and text modes and whole lines from many threads. The timestamp
 * test runs in a child process because the first timestamped record fixes the start time for the
 * life of the process.
 */
#include "vantolog/logging.h"

#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace rtc {
namespace {

using vrt_testing::CaptureStderr;
using vrt_testing::ChildResult;
using vrt_testing::RunInChild;

// Keeps every delivered record, newline included, in arrival order.
class RecordingSink : public LogSink {
 public:
  void OnLogRecord(const std::string& text) override { records.push_back(text); }
  std::vector<std::string> records;
};

// Puts the process-wide settings back to their start values around each test.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Setting the stderr threshold to LS_NONE also recomputes min_sev_, so no stray sink minimum can
  // survive a test unless a test leaves a sink registered.
  static void Reset() {
    LogMessage::LogTimestamps(false);
    LogMessage::LogThreads(false);
    LogMessage::SetLogToStderr(true);
    LogMessage::LogToDebug(LS_NONE);
  }
};

// Counts how many streamed operands were actually evaluated.
int g_calls = 0;
int CountCall() { return ++g_calls; }

// With both thresholds at LS_NONE the macros do not evaluate their operands: CountCall never runs,
// not even for LS_FATAL.
TEST_F(LoggingTest, NothingBuiltOrEvaluatedWithoutConfiguration) {
  EXPECT_EQ(LogMessage::min_sev_.load(), LS_NONE);
  EXPECT_EQ(LogMessage::dbg_sev_.load(), LS_NONE);
  g_calls = 0;
  std::string err = CaptureStderr([] {
    VANTO_LOG(LS_ERROR) << CountCall();
    VANTO_LOG(LS_FATAL) << CountCall();
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << CountCall();
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_calls, 0);
}

// 1234500 shows the seconds growing past three digits and -1 shows the clamp to zero. The closing
// check shows the fill going back to a blank: setw(4) pads 5 to "   5".
TEST(ElapsedPrefix, ZeroFilledThenBlank) {
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {{1234500, "[1234:500] "},
               {7040, "[007:040] "},
               {-1, "[000:000] "},
               {0, "[000:000] "},
               {999999, "[999:999] "}};
  for (const Case& c : cases) {
    std::ostringstream os;
    internal::StreamElapsedPrefix(os, c.ms);
    EXPECT_EQ(os.str(), c.text) << c.ms;
  }
  std::ostringstream os;
  internal::StreamElapsedPrefix(os, 7040);
  os << std::setw(4) << 5 << 7;
  EXPECT_EQ(os.str(), "[007:040]    57");
}

TEST(FileBaseName, LaterSeparatorWins) {
  EXPECT_STREQ(internal::FileBaseName("a/b\\c.cc"), "c.cc");
  EXPECT_STREQ(internal::FileBaseName("a\\b/c.cc"), "c.cc");
  EXPECT_STREQ(internal::FileBaseName("x.cc"), "x.cc");
  EXPECT_STREQ(internal::FileBaseName("dir/"), "");
}

// A null file drops the location part, and a tag follows the location.
TEST_F(LoggingTest, LineLayoutOnStderr) {
  LogMessage::LogToDebug(LS_VERBOSE);
  EXPECT_EQ(CaptureStderr([] { LogMessage("a/b\\c.cc", 12, LS_ERROR).stream() << "x" << 5; }),
            "(c.cc:12): x5\n");
  EXPECT_EQ(CaptureStderr([] { LogMessage("a\\b/c.cc", 12, LS_INFO).stream(); }), "(c.cc:12): \n");
  EXPECT_EQ(CaptureStderr([] { LogMessage("x.cc", 12, LS_TRACE).stream() << "y"; }),
            "(x.cc:12): y\n");
  EXPECT_EQ(CaptureStderr([] { LogMessage("src/B", 39, LS_ERROR, kVrErrorTag); }),
            "(B:39): VR:ERROR: \n");
  EXPECT_EQ(CaptureStderr([] { LogMessage(nullptr, 1, LS_ERROR).stream() << "m"; }), "m\n");
  // Below the standard-error threshold nothing is written even when built.
  EXPECT_EQ(CaptureStderr([] { LogMessage("x.cc", 1, LS_SENSITIVE).stream() << "y"; }), "");
}

// With the threshold at LS_WARNING the LS_INFO record is not built, so CountCall runs once and the
// warning carries "w1".
TEST_F(LoggingTest, MacrosWriteAtAndAboveThreshold) {
  LogMessage::LogToDebug(LS_WARNING);
  g_calls = 0;
  std::string err = CaptureStderr([] {
    VANTO_LOG(LS_INFO) << CountCall();
    VANTO_LOG(LS_WARNING) << "w" << CountCall();
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "e";
  });
  EXPECT_EQ(g_calls, 1);
  EXPECT_NE(err.find("): w1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("): VR:ERROR: e\n"), std::string::npos) << err;
  // The record starts with this file's base name, so the macro passes the calling file's path.
  EXPECT_EQ(err.find("(logging_test.cc:"), 0u) << err;
}

// LS_FATAL only writes the record; the test goes on to check the output.
TEST_F(LoggingTest, FatalSeverityDoesNotAbort) {
  LogMessage::LogToDebug(LS_FATAL);
  std::string err = CaptureStderr([] { VANTO_LOG(LS_FATAL) << "Unknown type enum " << 12; });
  EXPECT_NE(err.find("): Unknown type enum 12\n"), std::string::npos) << err;
}

// errno code 2 shows as hex plus its strerror text. Context 5 shows only the hex, and "mod" is
// ignored. With no body the line reads "(f.cc:3):  : ".
TEST_F(LoggingTest, ErrorContext) {
  LogMessage::LogToDebug(LS_VERBOSE);
  std::string with_text = CaptureStderr(
      [] { LogMessage("f.cc", 3, LS_ERROR, ERRCTX_ERRNO, 2, nullptr).stream() << "open"; });
  EXPECT_EQ(with_text, std::string("(f.cc:3): open : [0x00000002] ") + strerror(2) + "\n");
  std::string code_only = CaptureStderr(
      [] { LogMessage("f.cc", 3, LS_ERROR, static_cast<LogErrorContext>(5), 255, "mod"); });
  EXPECT_EQ(code_only, "(f.cc:3):  : [0x000000ff]\n");
}

// As expected here, nothing after the null pointer is written: not "cd", not the error context,
// not the newline.
TEST_F(LoggingTest, NullStringFailsTheRestOfTheRecord) {
  LogMessage::LogToDebug(LS_VERBOSE);
  std::string err = CaptureStderr([] {
    LogMessage("f.cc", 1, LS_ERROR, ERRCTX_ERRNO, 2, nullptr).stream()
        << "ab" << static_cast<const char*>(nullptr) << "cd";
  });
  EXPECT_EQ(err, "(f.cc:1): ab");
}

// The LS_TRACE sink lowers min_sev_, so the trace record is built and reaches the sink, while the
// LS_INFO stderr threshold keeps it off stderr.
TEST_F(LoggingTest, SinkReceivesRecordsBelowStderrThreshold) {
  RecordingSink sink;
  LogMessage::LogToDebug(LS_INFO);
  LogMessage::AddLogToStream(&sink, LS_TRACE);
  EXPECT_EQ(LogMessage::min_sev_.load(), LS_TRACE);
  std::string err = CaptureStderr([] { VANTO_LOG(LS_TRACE) << "t"; });
  LogMessage::RemoveLogToStream(&sink);
  EXPECT_EQ(err, "");
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_NE(sink.records[0].find("): t\n"), std::string::npos);
  // A sink below its own minimum gets nothing.
  RecordingSink error_sink;
  LogMessage::AddLogToStream(&error_sink, LS_ERROR);
  CaptureStderr([] { LogMessage("f.cc", 1, LS_WARNING); });
  LogMessage::RemoveLogToStream(&error_sink);
  EXPECT_TRUE(error_sink.records.empty());
}

// The minimum tracks registrations as they come and go.
TEST_F(LoggingTest, MinimumSeverityFollowsSinks) {
  RecordingSink a, b;
  EXPECT_EQ(LogMessage::GetLogToStream(nullptr), LS_NONE);
  LogMessage::AddLogToStream(&a, LS_TRACE);
  LogMessage::AddLogToStream(&b, LS_ERROR);
  EXPECT_EQ(LogMessage::min_sev_.load(), LS_TRACE);
  EXPECT_EQ(LogMessage::GetLogToStream(nullptr), LS_TRACE);
  EXPECT_EQ(LogMessage::GetLogToStream(&b), LS_ERROR);
  LogMessage::RemoveLogToStream(&a);
  EXPECT_EQ(LogMessage::min_sev_.load(), LS_ERROR);
  EXPECT_EQ(LogMessage::GetLogToStream(&a), LS_NONE);
  LogMessage::RemoveLogToStream(&b);
  EXPECT_EQ(LogMessage::min_sev_.load(), LS_NONE);
  EXPECT_EQ(LogMessage::GetLogToStream(nullptr), LS_NONE);
  LogMessage::RemoveLogToStream(&b);  // not registered: nothing happens

  // Registered twice, removed once: still receives.
  LogMessage::AddLogToStream(&a, LS_ERROR);
  LogMessage::AddLogToStream(&a, LS_ERROR);
  LogMessage::RemoveLogToStream(&a);
  CaptureStderr([] { VANTO_LOG(LS_ERROR) << "e"; });
  LogMessage::RemoveLogToStream(&a);
  EXPECT_EQ(a.records.size(), 1u);
  EXPECT_EQ(LogMessage::min_sev_.load(), LS_NONE);
}

// A sink that changes the registrations from inside OnLogRecord.
class ReregisteringSink : public LogSink {
 public:
  // On the first call it removes the other sink and registers extra 64 times, so the list grows
  // while the destructor is still looping over it. It then logs a nested record from inside
  // delivery.
  void OnLogRecord(const std::string& text) override {
    ++calls;
    if (other != nullptr) {
      LogMessage::RemoveLogToStream(other);
      for (int i = 0; i < 64; ++i) LogMessage::AddLogToStream(&extra, LS_ERROR);
      other = nullptr;
    }
    // LS_WARNING is below this sink's LS_ERROR minimum, so the nested record never reaches it and
    // calls stays 1.
    VANTO_LOG(LS_WARNING) << "nested " << text.size();
  }
  LogSink* other = nullptr;
  RecordingSink extra;
  int calls = 0;
};

// After the record, this sink and all 64 extra entries are removed, and no registration must be
// left.
TEST_F(LoggingTest, SinkMayChangeRegistrationsDuringDelivery) {
  ReregisteringSink first;
  RecordingSink second;
  first.other = &second;
  LogMessage::AddLogToStream(&first, LS_ERROR);
  LogMessage::AddLogToStream(&second, LS_ERROR);
  CaptureStderr([] { VANTO_LOG(LS_ERROR) << "e"; });
  LogMessage::RemoveLogToStream(&first);
  for (int i = 0; i < 64; ++i) LogMessage::RemoveLogToStream(&first.extra);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(LogMessage::GetLogToStream(nullptr), LS_NONE);
}

// "debug info" gives LS_VERBOSE because "debug" copies the level before "info" is read. In "error
// debug none" the later "none" only changes the unused current level.
TEST_F(LoggingTest, ConfigureLoggingWords) {
  struct Case {
    const char* params;
    int dbg;
  } cases[] = {{"info debug", LS_INFO},        {"debug", LS_VERBOSE},
               {"debug info", LS_VERBOSE},     {"  info  debug ", LS_INFO},
               {"error debug none", LS_ERROR}, {"sensitive debug", LS_SENSITIVE}};
  for (const Case& c : cases) {
    LogMessage::LogToDebug(LS_NONE);
    LogMessage::ConfigureLogging(c.params);
    EXPECT_EQ(LogMessage::dbg_sev_.load(), c.dbg) << c.params;
    EXPECT_EQ(LogMessage::min_sev_.load(), c.dbg) << c.params;
  }
  LogMessage::LogToDebug(LS_WARNING);
  LogMessage::ConfigureLogging("bogus");
  EXPECT_EQ(LogMessage::dbg_sev_.load(), LS_WARNING);
  LogMessage::ConfigureLogging(nullptr);
  EXPECT_EQ(LogMessage::dbg_sev_.load(), LS_WARNING);
  EXPECT_FALSE(LogMessage::timestamp_.load());
}

// Timestamps fix the process's start time: run in a child.
TEST(LoggingChild, ConfigureTimestampsAndPrefix) {
  // Return codes 1 and 2 tell which check failed inside the child.
  ChildResult r = RunInChild([] {
    LogMessage::ConfigureLogging("tstamp warning debug");
    if (LogMessage::dbg_sev_.load() != LS_WARNING || LogMessage::min_sev_.load() != LS_WARNING ||
        !LogMessage::timestamp_.load()) {
      return 1;
    }
    LogMessage::ConfigureLogging("thread");
    if (!LogMessage::thread_.load()) return 2;
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << 7;
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0);
  // The first record fixes the start time: elapsed 0.
  EXPECT_EQ(r.err.rfind("[000:000] (logging_test.cc:", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("): VR:ERROR: 7\n"), std::string::npos) << r.err;
}

// The duplicate value 3 shows the first label winning. -1 with no table shows the hex of its
// unsigned bits.
TEST(ErrorName, Cases) {
  static const ConstantLabel kTable[] = {{3, "THREE"}, {-1, "MINUS"}, {3, "AGAIN"}, {0, nullptr}};
  EXPECT_EQ(ErrorName(0, kTable), "No error");
  EXPECT_EQ(ErrorName(-1, nullptr), "0xffffffff");
  EXPECT_EQ(ErrorName(3, kTable), "THREE");
  EXPECT_EQ(ErrorName(-1, kTable), "MINUS");
  EXPECT_EQ(ErrorName(26, kTable), "0x0000001a");
  EXPECT_EQ(FindLabel(4, kTable), nullptr);
  EXPECT_EQ(FindLabel(3, nullptr), nullptr);
}

// Stderr is off and a sink at LS_VERBOSE receives the records, so LogMultiline's threshold check
// passes.
class MultilineTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    LogMessage::SetLogToStderr(false);
    LogMessage::AddLogToStream(&sink_, LS_VERBOSE);
  }
  void TearDown() override {
    LogMessage::RemoveLogToStream(&sink_);
    LoggingTest::TearDown();
  }
  // The record texts after the location prefix.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const std::string& record : sink_.records) {
      EXPECT_EQ(record.rfind("(logging.cc:", 0), 0u) << record;
      // Skips "): " to reach the text after the location.
      size_t start = record.find("): ") + 3;
      EXPECT_EQ(record.back(), '\n');
      texts.push_back(record.substr(start, record.size() - start - 1));
    }
    sink_.records.clear();
    return texts;
  }
  RecordingSink sink_;
};

// 30 bytes give a full row of 24 and a row of 6. Byte 5, set to 0x01, shows as '.' in the text
// part and "01" in the hex part. A row is 5 + 24 + 1 + 55 + 1 characters.
TEST_F(MultilineTest, HexRows) {
  std::string data;
  for (int i = 0; i < 30; ++i) data.push_back(static_cast<char>('A' + i));
  data[5] = '\x01';
  LogMultiline(LS_INFO, "L", true, data.data(), data.size(), true, nullptr);
  std::vector<std::string> texts = Texts();
  ASSERT_EQ(texts.size(), 2u);
  const std::string& row = texts[0];
  ASSERT_EQ(row.size(), 5u + 24 + 1 + 55 + 1);
  EXPECT_EQ(row.substr(0, 5), "L << ");
  EXPECT_EQ(row.substr(5, 24), "ABCDE.GHIJKLMNOPQRSTUVWX");
  const std::string hex = row.substr(5 + 25, 55);
  for (int i = 0; i < 24; ++i) {
    char expect[3];
    snprintf(expect, sizeof expect, "%02x", static_cast<unsigned char>(data[i]));
    EXPECT_EQ(hex.substr(2 * i + i / 4, 2), expect) << i;
  }
  EXPECT_EQ(hex.substr(0, 13), "41424344 4501");
  EXPECT_EQ(row.back(), ' ');
  const std::string& last = texts[1];
  ASSERT_EQ(last.size(), row.size());
  EXPECT_EQ(last.substr(5, 24), std::string("YZ[\\]^") + std::string(18, ' '));
  EXPECT_EQ(last.substr(30, 55), "595a5b5c 5d5e" + std::string(42, ' '));
}

TEST_F(MultilineTest, TextLinesAndUnprintableRuns) {
  const char text[] = "hello\n\x01\x02\x03\n\nworld";
  LogMultiline(LS_INFO, "L", false, text, sizeof text - 1, false, nullptr);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"L >> hello", "L >> ## 5 consecutive unprintable ##",
                                               "L >> world"}));
  const char secret[] = "Email: x\nPasswd=1  \nplain  \t\n\n";
  LogMultiline(LS_INFO, "L", true, secret, sizeof secret - 1, false, nullptr);
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"L << ## omitted for privacy ##",
                                      "L << ## omitted for privacy ##", "L << plain", "L << "}));
}

// "ok line" prints and the two trailing control bytes wait in the input slot. The output direction
// has nothing to flush, and only the flush of the input direction reports the run.
TEST_F(MultilineTest, StateCarriesCountAcrossCalls) {
  LogMultilineState state;
  const char tail[] = "ok line\n\x01\x02";
  LogMultiline(LS_INFO, "L", true, tail, sizeof tail - 1, false, &state);
  EXPECT_EQ(state.unprintable_count_[1], 2u);
  EXPECT_EQ(state.unprintable_count_[0], 0u);
  // The other direction has nothing to report.
  LogMultiline(LS_INFO, "L", false, nullptr, 0, false, &state);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"L << ok line"}));
  LogMultiline(LS_INFO, "L", true, nullptr, 0, false, &state);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"L << ## 2 consecutive unprintable ##"}));
  EXPECT_EQ(state.unprintable_count_[1], 0u);
  // A zero byte makes its line run to the end of the data.
  const char zero[] = "ab\0cd\nefgh\n";
  LogMultiline(LS_INFO, "L", true, zero, sizeof zero - 1, false, &state);
  EXPECT_TRUE(Texts().empty());
  // The zero byte makes the whole 11 bytes one unprintable line.
  EXPECT_EQ(state.unprintable_count_[1], sizeof zero - 1);
  // Below the threshold nothing happens, the state included.
  LogMessage::RemoveLogToStream(&sink_);
  LogMultiline(LS_INFO, "L", true, nullptr, 0, false, &state);
  EXPECT_EQ(state.unprintable_count_[1], sizeof zero - 1);
  LogMessage::AddLogToStream(&sink_, LS_VERBOSE);
}

// Each of the 8000 lines must be whole and parseable, so records from different threads never
// interleave within a line.
TEST_F(LoggingTest, ThreadsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 1000;
  LogMessage::LogToDebug(LS_VERBOSE);
  std::string err = CaptureStderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i) VANTO_LOG(LS_INFO) << "thread " << t << " record " << i;
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::istringstream lines(err);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    int t = -1, i = -1;
    const size_t body = line.find("): ");
    ASSERT_NE(body, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + body, "): thread %d record %d", &t, &i), 2) << line;
    EXPECT_EQ(line.rfind("(logging_test.cc:", 0), 0u) << line;
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace rtc
