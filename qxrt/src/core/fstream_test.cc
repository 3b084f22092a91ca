/*
 * Exercises the error-header file wrapper on a real temporary file, which each fixture creates
 * empty in SetUp and unlinks in TearDown. Most cases capture stderr and match the reported lines:
 * the header, a description of the failed step, the failure reason and a closing report for the
 * returned status. They also check that read, write and size failures leave the stream closed
 * (file null). The file-size-limit case runs in a child process, so the lowered RLIMIT_FSIZE and
 * the ignored SIGXFSZ never reach the test runner.
 */
#include "core/fstream.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/test_util.h"
#include "gtest/gtest.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

using qxrt_test::Matches;
using qxrt_test::ReportPattern;
using vrt_testing::CaptureStderr;
using vrt_testing::RunInChild;

class FstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp rewrites the XXXXXX in place, so the pattern has to be a writable array rather than
    // a string literal.
    char pattern[] = "/tmp/qxrt_fstream_XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // Only the empty file is wanted; the wrapper reopens it by path, so the descriptor is closed
    // at once.
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }
  // Truncates the temporary file and fills it with the given count of 'x' bytes; calls are not
  // checked because path_ was just created by mkstemp.
  void WriteFile(size_t bytes) {
    FILE* f = fopen(path_.c_str(), "wb");
    std::vector<char> data(bytes, 'x');
    fwrite(data.data(), 1, bytes, f);
    fclose(f);
  }
  std::string path_;
};

TEST_F(FstreamTest, OpenMissingFile) {
  qxrt_fstream_t s = {};
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalOpenFstreamWithErrHeader(&s, "/nonexistent/x", "rb", "H"),
              qxrtErrorCannotOpenFile);
  });
  // The reason is the null-stream text rather than the errno text, because a failed open leaves
  // the stream's file null.
  EXPECT_TRUE(Matches(err, "^H Fail to open the file for reading\\(/nonexistent/x\\): Null file "
                           "stream\n" +
                               ReportPattern("qxrtErrorCannotOpenFile") + "$"))
      << err;
  EXPECT_EQ(s.file, nullptr);
}

// Mode strings are matched literally: "rb+" gets its own description but "r+b" falls through to
// the unknown-mode text.
TEST_F(FstreamTest, ModeDescriptions) {
  struct Case {
    const char* mode;
    const char* description;
  } cases[] = {{"r", "open the file for reading"},
               {"wb", "create the empty file for writing"},
               {"ab", "open or create the file for appending"},
               {"rb+", "open the file for reading and writing"},
               {"r+b", "open the file with unknown mode"},
               {"wb+", "create the empty file for both reading and writing"},
               {"a+", "open or create the file for reading and appending"}};
  for (const Case& c : cases) {
    qxrt_fstream_t s = {};
    const std::string err = CaptureStderr(
        [&] { qxrtInternalOpenFstreamWithErrHeader(&s, "/nonexistent/x", c.mode, nullptr); });
    // Only the first stderr line is compared; with a null header the line begins with a single
    // space, since the header is taken as "".
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              std::string(" Fail to ") + c.description + "(/nonexistent/x): Null file stream\n");
  }
  // A null stream is refused before any open is tried, so the status is the developer error and
  // the file description is absent.
  const std::string err = CaptureStderr([] {
    EXPECT_EQ(qxrtInternalOpenFstreamWithErrHeader(nullptr, "p", "r", "H"), qxrtErrorForDeveloper);
  });
  EXPECT_TRUE(Matches(err, "^H Invalid filename or open_mode\n" +
                               ReportPattern("qxrtErrorForDeveloper") + "$"));
}

TEST_F(FstreamTest, WriteReadRoundTripAndSize) {
  qxrt_fstream_t s = {};
  ASSERT_EQ(qxrtInternalOpenFstreamWithErrHeader(&s, path_.c_str(), "wb+", "H"), qxrtSuccess);
  // A mode containing 'b' sets the binary flag, which the read path checks.
  EXPECT_EQ(s.binary, 1);
  const char data[] = "0123456789";
  ASSERT_EQ(qxrtInternalWriteBinaryToFstreamWithErrHeader(data, 10, &s, "H"), qxrtSuccess);
  // A zero-length write is accepted and succeeds.
  ASSERT_EQ(qxrtInternalWriteBinaryToFstreamWithErrHeader(data, 0, &s, "H"), qxrtSuccess);
  ASSERT_EQ(qxrtInternalFlushFstreamWithErrHeader(&s, "H"), qxrtSuccess);
  uint64_t size = 0;
  // The flush before this call makes sure the ten buffered bytes are counted in the size.
  ASSERT_EQ(qxrtInternalGetFstreamSizeWithErrHeader(&size, &s, "H"), qxrtSuccess);
  EXPECT_EQ(size, 10u);
  fseek(s.file, 2, SEEK_SET);
  // Four zeroed bytes leave room for the terminator, so reading three bytes from position 2 yields
  // "234".
  char back[4] = {};
  ASSERT_EQ(qxrtInternalReadBinaryFromFstreamWithErrHeader(back, 3, &s, "H"), qxrtSuccess);
  EXPECT_STREQ(back, "234");
  ASSERT_EQ(qxrtInternalCloseFstreamWithErrHeader(&s, "H"), qxrtSuccess);
  EXPECT_EQ(s.file, nullptr);
  // Closing a stream whose file is already null counts as success, not as an error.
  EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(&s, "H"), qxrtSuccess);  // nothing open
}

TEST_F(FstreamTest, SizeOfAppendStreamKeepsPosition) {
  WriteFile(60);
  qxrt_fstream_t s = {};
  ASSERT_EQ(qxrtInternalOpenFstreamWithErrHeader(&s, path_.c_str(), "ab", "H"), qxrtSuccess);
  // Even in append mode the position can be moved by fseek; the size query must put it back to 17.
  fseek(s.file, 17, SEEK_SET);
  uint64_t size = 0;
  ASSERT_EQ(qxrtInternalGetFstreamSizeWithErrHeader(&size, &s, "H"), qxrtSuccess);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(ftell(s.file), 17);
  qxrtInternalCloseFstreamWithErrHeader(&s, "H");
}

// Opened with "r", so the binary read first logs a warning that the stream is not binary and then
// carries on; 60 bytes cannot satisfy 100, which gives the EOF reason and closes the stream.
TEST_F(FstreamTest, ShortReadClosesTheStream) {
  WriteFile(60);
  qxrt_fstream_t s = {};
  ASSERT_EQ(qxrtInternalOpenFstreamWithErrHeader(&s, path_.c_str(), "r", "H"), qxrtSuccess);
  char buffer[100];
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalReadBinaryFromFstreamWithErrHeader(buffer, 100, &s, "H"),
              qxrtErrorCannotOpenFile);
  });
  EXPECT_TRUE(Matches(err, "^H " + path_ + " is read in binary, but not opened in binary mode\n"
                           "\\[[0-9:]{16}\\] [0-9]+ [0-9]+ \\[QXRT ERROR\\] \\(LINE [0-9]+ in "
                           "qxrtInternalReadBinaryFromFstreamWithErrHeader from file=[0-9a-f]{40}\\)"
                           "  Fail to read 100 bytes from pos 0 from " +
                               path_ + ": Unexpected EOF\n" +
                               ReportPattern("qxrtErrorCannotOpenFile") + "$"))
      << err;
  EXPECT_EQ(s.file, nullptr);
}

// Seven failing calls each end in one report; four of them use the plain invalid-stream text, and
// F, with null data, uses its own data-or-stream text.
TEST_F(FstreamTest, InvalidStreams) {
  qxrt_fstream_t closed = {};
  uint64_t size = 0;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalCloseFstreamWithErrHeader(nullptr, "A"), qxrtErrorCannotOpenFile);
    EXPECT_EQ(qxrtInternalFlushFstreamWithErrHeader(&closed, "B"), qxrtErrorCannotOpenFile);
    EXPECT_EQ(qxrtInternalGetFstreamSizeWithErrHeader(&size, nullptr, "C"), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalGetFstreamSizeWithErrHeader(nullptr, &closed, "D"),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalGetFstreamSizeWithErrHeader(&size, &closed, "E"),
              qxrtErrorCannotOpenFile);
    EXPECT_EQ(qxrtInternalWriteBinaryToFstreamWithErrHeader(nullptr, 1, &closed, "F"),
              qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalWriteBinaryToFstreamWithErrHeader("x", 1, &closed, "G"),
              qxrtErrorCannotOpenFile);
  });
  EXPECT_EQ(qxrt_test::Count(err, "Invalid file stream\n"), 4u) << err;
  EXPECT_EQ(qxrt_test::Count(err, "F Invalid data or file stream\n"), 1u);
  EXPECT_EQ(qxrt_test::Count(err, "\nfile="), 7u);
}

TEST_F(FstreamTest, WriteBeyondFileSizeLimit) {
  const std::string path = path_;
  const auto result = RunInChild([path] {
    // With SIGXFSZ ignored, going over the limit makes the write fail with EFBIG ("File too
    // large") rather than killing the process.
    signal(SIGXFSZ, SIG_IGN);
    // A 6 MiB limit: the first 4 MiB piece at position 0 fits, and the second piece starting at
    // 4194304 would reach 8 MiB, so it is the one reported.
    struct rlimit limit = {6u << 20, 6u << 20};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    qxrt_fstream_t s = {};
    if (qxrtInternalOpenFstreamWithErrHeader(&s, path.c_str(), "wb", "H") != qxrtSuccess) return 11;
    std::vector<char> data(10u << 20, 'z');
    const enumqxrtError status =
        qxrtInternalWriteBinaryToFstreamWithErrHeader(data.data(), 10u << 20, &s, "H");
    // Exit codes 10 and 11 mark setup failures, 12 a wrong status or a stream left open, so the
    // parent can tell them apart.
    return status == qxrtErrorCannotOpenFile && s.file == nullptr ? 0 : 12;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(Matches(result.err,
                      "in qxrtInternalWriteBinaryToFstreamWithErrHeader from file=[0-9a-f]{40}\\)  "
                      "Fail to write 4194304 bytes from pos 4194304 to " +
                          path + ": File too large\n"))
      << result.err;
  EXPECT_TRUE(Matches(result.err, ReportPattern("qxrtErrorCannotOpenFile") + "$"));
}

}  // namespace
