/*
 * Tests the test-support helpers. It checks capturing of standard output and standard error,
 * running a function in a child process with a changed environment, how the result reports exit
 * codes, signals and timeouts, and how the emulator variable is split into a command. It also
 * checks that a failed exec returns to the caller, and that a check registered by name runs in a
 * newly started copy of the test binary instead of the tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/child_process.h"

namespace vrt_testing {
namespace {

TEST(Capture, CatchesStdioStreamsAndRawWrites) {
  // The expected "a1bc" requires the fprintf, iostream and raw descriptor writes to arrive in the
  // order they were made.
  std::string err = CaptureStderr([] {
    fprintf(stderr, "a%d", 1);
    std::cerr << "b";
    (void)!write(STDERR_FILENO, "c", 1);
  });
  EXPECT_EQ(err, "a1bc");
  EXPECT_EQ(CaptureStdout([] { printf("out\n"); }), "out\n");
  // A function that writes nothing gives an empty string, not an error.
  EXPECT_EQ(CaptureStdout([] {}), "");
}

TEST(ChildProcess, ExitCodeOutputAndEnvironment) {
  ChildOptions options;
  options.set_env["VRT_CHILD_TEST"] = "42";
  // The child's exit code is the lambda's return value, and its two streams come back separately
  // in out and err.
  ChildResult r = RunInChild(
      [] {
        printf("%s", getenv("VRT_CHILD_TEST"));
        fprintf(stderr, "err");
        return 3;
      },
      options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "42");
  EXPECT_EQ(r.err, "err");
  // The variable was set only for the child, so this process still has none.
  EXPECT_EQ(getenv("VRT_CHILD_TEST"), nullptr);
}

TEST(ChildProcess, SignalAndTimeout) {
  // raise ends the child before it can return, so exited is false and term_signal names the
  // signal.
  ChildResult r = RunInChild([] {
    raise(SIGTERM);
    return 0;
  });
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGTERM);

  ChildOptions options;
  options.timeout_seconds = 1;
  // The loop never ends, so the child is killed once the one-second limit passes, and SIGKILL is
  // reported.
  r = RunInChild(
      [] {
        for (;;) pause();
        return 0;
      },
      options);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(ChildProcess, EmulatorCommandIsTheVariableSplitIntoWords) {
  ChildOptions options;
  options.set_env["VRT_TEST_EMULATOR"] = "  qemu-aarch64 -L  /some/root ";
  ChildResult r = RunInChild(
      [] {
        const std::vector<std::string> words = EmulatorCommand();
        const std::vector<std::string> expected = {"qemu-aarch64", "-L", "/some/root"};
        // Leading, trailing and repeated blanks produce no empty words, and UnderEmulator must
        // agree that a command is present.
        return words == expected && UnderEmulator() ? 0 : 1;
      },
      options);
  EXPECT_EQ(r.exit_code, 0);
  options.set_env.clear();
  // unset_env removes the variable in the child even if this process has it, so the command must
  // be empty.
  options.unset_env = {"VRT_TEST_EMULATOR"};
  r = RunInChild([] { return EmulatorCommand().empty() && !UnderEmulator() ? 0 : 1; }, options);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ChildProcess, ExecOfAMissingProgramReturns) {
  ChildResult r = RunInChild([] {
    // ExecBuiltProgram returns when the exec fails, so the lambda's own 127 becomes the exit code.
    ExecBuiltProgram("/nonexistent/program", "program", {"x"});
    return 127;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 127);
}

// Set by the tests in this process; a freshly started copy has its initial 0.
int touched_in_this_process = 0;

VRT_FRESH_PROCESS_CHECK(ReportsAndExits) {
  printf("fresh %d\n", touched_in_this_process);
  fprintf(stderr, "%s", getenv("VRT_FRESH_TEST_VALUE"));
  // 7 is returned only when the copy sees the initial 0, which a fork of this process would not.
  return touched_in_this_process == 0 ? 7 : 1;
}

TEST(FreshProcessCheck, RunsInANewCopyOfTheProgram) {
  // Setting the value here proves that the copy does not share this process's memory.
  touched_in_this_process = 1;
  ChildOptions options;
  options.set_env["VRT_FRESH_TEST_VALUE"] = "passed on";
  const ChildResult r = RunFreshProcessCheck("ReportsAndExits", options);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
  // The check's output ends the copy's: no test ran there.
  EXPECT_NE(r.out.find("fresh 0\n"), std::string::npos) << r.out;
  // No gtest "[ RUN" banner means the copy ran the check instead of the test list.
  EXPECT_EQ(r.out.find("[ RUN"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "passed on");
}

TEST(FreshProcessCheck, AnUnknownNameFails) {
  const ChildResult r = RunFreshProcessCheck("NoSuchCheck");
  EXPECT_TRUE(r.exited);
  // An unknown check name ends the copy with 125 and a message naming the check.
  EXPECT_EQ(r.exit_code, 125);
  EXPECT_NE(r.err.find("no fresh-process check named NoSuchCheck"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vrt_testing
