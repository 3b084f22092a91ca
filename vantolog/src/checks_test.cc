/*
 * Tests the check macros and their fatal reports. Failing checks run in a child process, and the
 * tests compare the bytes the child wrote to standard error and the signal that ended it.
 * ReportBody cuts out the text between the report head and the stack trace, so the file, the line
 * and the frame addresses drop out; death tests match the same text with regular expressions.
 */
#include "vantolog/checks.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "support/child_process.h"

// External linkage puts the name in the dynamic symbol table, where the
// stack trace finds it.
namespace vantolog_stack_test {

// Kept out of line so every level is a frame of its own.
__attribute__((noinline)) int RecurseThenFail(int depth) {
  if (depth == 0) {
    VANTO_CHECK(depth != 0) << "deep";
    return 0;
  }
  int below = RecurseThenFail(depth - 1);
  // The empty asm with a memory clobber leaves work after the recursive call, so the call is not
  // turned into a jump and each level keeps its own frame.
  asm volatile("" ::: "memory");
  return below + 1;
}

}  // namespace vantolog_stack_test

namespace rtc {
namespace {

using vantolog_stack_test::RecurseThenFail;
using vrt_testing::ChildResult;
using vrt_testing::RunInChild;

const char kHeadEnd[] = "# last system error: ";
const char kTraceHead[] = "\n==== C stack trace ===============================\n\n";

// The report after its three head lines, up to the stack trace.
std::string ReportBody(const std::string& err) {
  size_t start = err.find(kHeadEnd);
  if (start == std::string::npos) return "<no head>";
  // Example: for "...# last system error: 0\n# Check failed: false\n# \n#\n" followed by the trace
  // head, the body is "# Check failed: false\n# \n#\n"; the trace head brings its own leading
  // newline.
  start = err.find('\n', start) + 1;
  size_t end = err.find(kTraceHead, start);
  if (end == std::string::npos) return "<no trace>";
  return err.substr(start, end - start);
}

ChildResult RunAborting(void (*fn)()) {
  // The return 0 is reached only if fn comes back without aborting.
  return RunInChild([fn] {
    fn();
    return 0;
  });
}

void ExpectAborted(const ChildResult& r) {
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGABRT);
}

TEST(MakeCheckOpString, FormatsEachType) {
  std::unique_ptr<std::string> s(MakeCheckOpString(std::string("ab"), std::string("cd"), "x == y"));
  EXPECT_EQ(*s, "x == y (ab vs. cd)");
  signed char a = 'A';
  // A signed char operand is printed as its character, not as its number.
  s.reset(MakeCheckOpString(a, 1, "a == 1"));
  EXPECT_EQ(*s, "a == 1 (A vs. 1)");
  s.reset(MakeCheckOpString(3u, 4ul, "n == m"));
  EXPECT_EQ(*s, "n == m (3 vs. 4)");
  s.reset(MakeCheckOpString(-3, 4, "lda == K"));
  EXPECT_EQ(*s, "lda == K (-3 vs. 4)");
}

TEST(CheckDeathTest, ConditionWithoutMessage) {
  EXPECT_EXIT(VANTO_CHECK(false), ::testing::KilledBySignal(SIGABRT),
              "# Check failed: false\n# \n#\n");
}

TEST(CheckDeathTest, ComparisonWithMessage) {
  EXPECT_EXIT(
      {
        int a = 3;
        int b = 4;
        VANTO_CHECK_EQ(a, b) << "bad size";
      },
      ::testing::KilledBySignal(SIGABRT), "# Check failed: a == b \\(3 vs. 4\\)\n# bad size\n#\n");
}

TEST(Check, ReportLayout) {
  ChildResult r = RunAborting([] {
    errno = 0;
    VANTO_CHECK(1 + 1 == 3);
  });
  ExpectAborted(r);
  // rfind at position 0 tests that the report starts with this text.
  const std::string head = std::string("\n\n#\n# Fatal error in ") + __FILE__ + ", line ";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\n# last system error: 0\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReportBody(r.err), "# Check failed: 1 + 1 == 3\n# \n#\n");

  r = RunAborting([] {
    errno = 2;
    int a = 3, b = 4;
    VANTO_CHECK_EQ(a, b) << "bad size";
  });
  ExpectAborted(r);
  EXPECT_NE(r.err.find("\n# last system error: 2\n"), std::string::npos) << r.err;
  EXPECT_EQ(ReportBody(r.err), "# Check failed: a == b (3 vs. 4)\n# bad size\n#\n");
}

TEST(Check, MessageIsNotAFormat) {
  ChildResult r = RunAborting([] { VANTO_CHECK(false) << "%s%n%d"; });
  ExpectAborted(r);
  EXPECT_EQ(ReportBody(r.err), "# Check failed: false\n# %s%n%d\n#\n");
}

TEST(Check, NullStringDropsTheRest) {
  ChildResult r =
      RunAborting([] { VANTO_CHECK(false) << "ab" << static_cast<const char*>(nullptr) << "cd"; });
  ExpectAborted(r);
  // After the null pointer the stream takes no more text, so neither "cd" nor the closing "\n#\n"
  // reach the report.
  EXPECT_EQ(ReportBody(r.err), "# Check failed: false\n# ab");
}

int g_evaluations = 0;
int Next() { return ++g_evaluations; }

TEST(Check, PassingChecksEvaluateOnceAndPrintNothing) {
  g_evaluations = 0;
  // Next() returns 1 to 7 in turn and each call is compared once; the message after a passing
  // check is never evaluated, so the count stays 7.
  VANTO_CHECK(Next() == 1) << "not evaluated " << Next();
  VANTO_CHECK_EQ(Next(), 2);
  VANTO_CHECK_NE(Next(), 0);
  VANTO_CHECK_LT(Next(), 5);
  VANTO_CHECK_LE(Next(), 5);
  VANTO_CHECK_GT(Next(), 5);
  VANTO_CHECK_GE(Next(), 7);
  EXPECT_EQ(g_evaluations, 7);
  size_t size = 4;
  VANTO_CHECK_EQ(size, 4u);
  VANTO_CHECK_EQ(size, 4);  // mixed signedness compiles without a warning
  signed char c = 'A';
  VANTO_CHECK_NE(c, 1);
  // The unbraced if/else checks that each macro expands to a single statement that the else binds
  // to correctly.
  if (size == 5)
    VANTO_CHECK_EQ(size, 5u);
  else
    VANTO_CHECK_EQ(size, 4u);
}

TEST(Check, FailingComparisonEvaluatesOperandsOnce) {
  ChildResult r = RunAborting([] {
    g_evaluations = 0;
    VANTO_CHECK_GT(Next(), 5) << "count " << g_evaluations;
  });
  ExpectAborted(r);
  // Next() ran once, giving 1; the message is streamed after the operands, so it sees the count 1.
  EXPECT_EQ(ReportBody(r.err), "# Check failed: Next() > 5 (1 vs. 5)\n# count 1\n#\n");
}

TEST(Check, BacktraceOfDeepStack) {
  // 150 levels exceed the 100 frames collected, so the printed list runs from 1 to 99 and stops
  // there.
  ChildResult r = RunAborting([] { RecurseThenFail(150); });
  ExpectAborted(r);
  const size_t trace = r.err.find(kTraceHead);
  ASSERT_NE(trace, std::string::npos) << r.err;
  const std::string frames = r.err.substr(trace + sizeof kTraceHead - 1);
  EXPECT_EQ(frames.find(" 0: "), std::string::npos);
  EXPECT_EQ(frames.rfind(" 1: ", 0), 0u) << frames;
  EXPECT_NE(frames.find("\n99: "), std::string::npos) << frames;
  EXPECT_EQ(frames.find("\n100: "), std::string::npos) << frames;
  EXPECT_NE(frames.find(": vantolog_stack_test::RecurseThenFail(int)\n"), std::string::npos)
      << frames;
}

TEST(PrintError, Formats) {
  ChildResult r = RunInChild([] {
    PrintError("%s-%d", "x", 7);
    return 0;
  });
  EXPECT_EQ(r.err, "x-7");
}

}  // namespace
}  // namespace rtc
