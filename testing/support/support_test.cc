#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "support/capture.h"
#include "support/child_process.h"

namespace vrt_testing {
namespace {

TEST(Capture, CatchesStdioStreamsAndRawWrites) {
  std::string err = CaptureStderr([] {
    fprintf(stderr, "a%d", 1);
    std::cerr << "b";
    (void)!write(STDERR_FILENO, "c", 1);
  });
  EXPECT_EQ(err, "a1bc");
  EXPECT_EQ(CaptureStdout([] { printf("out\n"); }), "out\n");
  EXPECT_EQ(CaptureStdout([] {}), "");
}

TEST(ChildProcess, ExitCodeOutputAndEnvironment) {
  ChildOptions options;
  options.set_env["VRT_CHILD_TEST"] = "42";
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
  EXPECT_EQ(getenv("VRT_CHILD_TEST"), nullptr);
}

TEST(ChildProcess, SignalAndTimeout) {
  ChildResult r = RunInChild([] {
    raise(SIGTERM);
    return 0;
  });
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGTERM);

  ChildOptions options;
  options.timeout_seconds = 1;
  r = RunInChild(
      [] {
        for (;;) pause();
        return 0;
      },
      options);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

}  // namespace
}  // namespace vrt_testing
