/*
 * Tests status names, the three-line failure report and how it repeats as an error propagates, the
 * UTC+8 log time, the cut and the blanks of error, warn and info lines, the gating of info lines
 * by qxrt_log_level, reading QXRT_LOG_LEVEL, and the message printed when stdout cannot be
 * written. Tests that change the environment or stdout run in a child process through RunInChild,
 * so the test process is not affected. Tests that set qxrt_log_level directly put it back to 0.
 */
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "core/report.h"
#include "core/test_util.h"
#include "gtest/gtest.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

using vrt_testing::CaptureStderr;
using vrt_testing::CaptureStdout;
using vrt_testing::ChildOptions;
using vrt_testing::RunInChild;

using qxrt_test::Matches;

// Covers the edges of the table: the gap at 53, the first code past 62, and negative codes down to
// INT32_MIN.
TEST(ErrorNameTest, NamesAndUnregisteredCodes) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {
      {0, "qxrtSuccess"},
      {1, "qxrtErrorCannotOpenFile"},
      {8, "qxrtErrorMemoryOverflow"},
      {45, "qxrtErrorOPUCPUMemcpyFail"},
      {52, "qxrtErrorIncompatibleVersion"},
      {53, "unregistered error code."},
      {54, "qxrtErrorAccessToEmptyData"},
      {57, "qxrtErrorForDeveloper"},
      {62, "qxrtErrorLibOpenFail"},
      {63, "unregistered error code."},
      {-1, "unregistered error code."},
      {INT32_MIN, "unregistered error code."},
  };
  for (const Case& c : cases) EXPECT_STREQ(qxrtGetErrorName(c.code), c.name) << c.code;
}

// Codes 1 to 62 give 61 names, since 53 is the gap. rfind(..., 0) == 0 checks that each name
// begins with "qxrtError".
TEST(ErrorNameTest, SixtyTwoDistinctNames) {
  int named = 0;
  for (int code = 1; code <= 62; ++code) {
    const std::string name = qxrtGetErrorName(code);
    if (name != "unregistered error code.") {
      EXPECT_EQ(name.rfind("qxrtError", 0), 0u) << code;
      ++named;
    }
  }
  EXPECT_EQ(named, 61);  // plus qxrtSuccess: 62 names
}

// A null output makes qxrtGetElementSize report, and the whole of stderr must be exactly those
// three lines.
TEST(ReportTest, ThreeLinesNameBuildIdLine) {
  const std::string err = CaptureStderr([] {
    uint32_t* null_size = nullptr;
    EXPECT_EQ(qxrtGetElementSize(null_size, QXRT_ELEMENT_INT8), qxrtErrorMemoryOverflow);
  });
  EXPECT_TRUE(Matches(err, "^qxrtErrorMemoryOverflow\nfile=[0-9a-f]{40}\n[0-9]+\n$")) << err;
  EXPECT_TRUE(Matches(qxrtInternalGetBuildId(), "^file=[0-9a-f]{40}$"));
}

// Inner reports once, and the test expects Outer's propagation to add a second report with its own
// line number.
enumqxrtError Inner() { return QXRT_REPORT(qxrtErrorInvalidRoi); }
enumqxrtError Outer() {
  QXRT_RETURN_IF_ERROR(Inner());
  return qxrtSuccess;
}

TEST(ReportTest, PropagationAddsOneReportPerLevelInnermostFirst) {
  const std::string err = CaptureStderr([] { EXPECT_EQ(Outer(), qxrtErrorInvalidRoi); });
  std::vector<std::string> m;
  ASSERT_TRUE(Matches(err,
                      "^qxrtErrorInvalidRoi\nfile=[0-9a-f]{40}\n([0-9]+)\n"
                      "qxrtErrorInvalidRoi\nfile=[0-9a-f]{40}\n([0-9]+)\n$",
                      &m))
      << err;
  // Inner's report line is above Outer's in this file, so the innermost report carries the smaller
  // number.
  EXPECT_LT(std::stoi(m[0]), std::stoi(m[1]));
}

TEST(LogTimeTest, HourIsUtcPlusEight) {
  char buffer[QXRT_LOG_TIME_BUFFER_SIZE];
  // 84600 is 23 × 3600 + 30 × 60, so 23:30 UTC is shown as (23 + 8) % 24 = 07:30.
  qxrtInternalFormatLogTimeAt(buffer, 84600, 123456);  // 23:30:00 UTC
  EXPECT_STREQ(buffer, "[07:30:00:123:456]");
  // 365 whole days add 8760 hours, a multiple of 24, so the hour still comes from the 23:59:59
  // part and wraps to 07.
  qxrtInternalFormatLogTimeAt(buffer, 86399 + 86400 * 365, 999999);
  EXPECT_STREQ(buffer, "[07:59:59:999:999]");
  qxrtInternalFormatLogTime(buffer);
  EXPECT_TRUE(Matches(buffer, "^\\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]:[0-9]{3}:[0-9]{3}\\]$")) << buffer;
}

// A 300-character function name pushes the header past 254 characters, so the capture is 254
// header characters, one blank and then the whole message.
TEST(LogLineTest, ErrorHeaderIsCutAt254CharactersAndMessageFollowsWhole) {
  const std::string function(300, 'f');
  const std::string message = "the whole message " + std::string(300, 'm') + "\n";
  const std::string err = CaptureStderr(
      [&] { qxrtInternalLogError(1234, function.c_str(), "%s", message.c_str()); });
  ASSERT_EQ(err.size(), 254u + 1u + message.size()) << err;
  EXPECT_TRUE(Matches(err.substr(0, 254),
                      "^\\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]:[0-9]{3}:[0-9]{3}\\] [0-9]+ [0-9]+ \\[QXRT ERROR\\] "
                      "\\(LINE 1234 in fff"))
      << err;
  EXPECT_EQ(err[254], ' ');
  EXPECT_EQ(err.substr(255), message);
}

void PrintOops() { QXRT_LOG_ERROR("oops %d\n", 5); }
void PrintInfo() {
  QXRT_LOG_INFO(2, "shown %d\n", 2);
  QXRT_LOG_INFO(3, "hidden\n");
}

// A short header keeps its own trailing blank, so ")  oops" has two blanks.
TEST(LogLineTest, ShortErrorHeaderGetsSecondBlank) {
  const std::string err = CaptureStderr(&PrintOops);
  const std::string expected_tail =
      std::string(" from ") + qxrtInternalGetBuildId() + ")  oops 5\n";
  EXPECT_TRUE(Matches(err, "^\\[[0-9:]{16}\\] " + std::to_string(qxrtInternalGetPid()) + " " +
                               std::to_string(qxrtInternalGetTid()) +
                               " \\[QXRT ERROR\\] \\(LINE [0-9]+ in PrintOops from "))
      << err;
  EXPECT_EQ(err.substr(err.size() - expected_tail.size()), expected_tail);
}

// The warn header is not cut, so the full 300-character function name appears.
TEST(LogLineTest, WarnHasNoCutAndNoExtraBlank) {
  const std::string function(300, 'w');
  const std::string err =
      CaptureStderr([&] { qxrtInternalLogWarn(77, function.c_str(), "careful\n"); });
  EXPECT_TRUE(Matches(err, "^\\[[0-9:]{16}\\] [0-9]+ [0-9]+ \\[QXRT WARN\\] \\(LINE 77 in " + function +
                               " from file=[0-9a-f]{40}\\) careful\n$"))
      << err;
}

TEST(LogLineTest, InfoLinesFollowTheLevel) {
  qxrt_log_level.store(0);
  std::string out = CaptureStdout([] { QXRT_LOG_INFO(1, "hidden\n"); });
  EXPECT_EQ(out, "");
  qxrt_log_level.store(2);
  out = CaptureStdout(&PrintInfo);
  EXPECT_TRUE(Matches(out, "^\\[[0-9:]{16}\\] pid=[0-9]+ tid=[0-9]+ \\[qxrt info\\] \\(line [0-9]+ in "
                           "PrintInfo from file=[0-9a-f]{40}\\) shown 2\n$"))
      << out;
  qxrt_log_level.store(0);
}

// Each case runs in a child so that the environment and the level do not leak into later tests.
// The exit code carries only the low byte of the level, so -3 becomes 253 and INT32_MAX becomes
// 255 on both sides of the comparison.
TEST(LogLevelTest, ReadsQxrtLogLevelInChild) {
  struct Case {
    const char* value;  // nullptr: unset
    int level;
  } cases[] = {{nullptr, 0}, {"4", 4}, {"abc", 0}, {"-3", -3}, {"99999999999999", INT32_MAX}};
  for (const Case& c : cases) {
    ChildOptions options;
    if (c.value != nullptr) {
      options.set_env["QXRT_LOG_LEVEL"] = c.value;
    } else {
      options.unset_env.push_back("QXRT_LOG_LEVEL");
    }
    const auto result = RunInChild(
        [] {
          if (qxrtSetLogLevel() != 0) return 1;
          QXRT_LOG_INFO(4, "verbose line\n");
          return qxrtInternalGetLogLevel() & 0xFF;
        },
        options);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, c.level & 0xFF);
    const std::string line =
        "[QXRT] set log level as " + std::to_string(c.level) + ". version = 3.13.27\n";
    EXPECT_EQ(result.out.substr(0, line.size()), line);
    // The verbose line has level 4, so it appears only when the level read is at least 4.
    EXPECT_EQ(result.out.find("verbose line") != std::string::npos, c.level >= 4) << result.out;
  }
}

// Writes to /dev/full fail with ENOSPC. With stdout unbuffered, each fprintf fails at once instead
// of at a later flush.
TEST(LogLineTest, FailedInfoWriteIsReportedWithoutNewline) {
  const auto result = RunInChild([] {
    if (freopen("/dev/full", "w", stdout) == nullptr) return 1;
    setvbuf(stdout, nullptr, _IONBF, 0);
    qxrt_log_level.store(1);
    QXRT_LOG_INFO(1, "lost\n");
    return 0;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "fail to print to the log file: No space left on device");
}

}  // namespace
