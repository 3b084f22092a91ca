/*
 * Exercises CpuMemoryProtect and its wrappers on a three-page anonymous mapping. Writes that may
 * fault run in a child process, so a fault shows up as an abnormal child exit rather than ending
 * the test. Error paths capture standard error and match the log line followed by the failure
 * report. The split-address-space switch and the memory_protect environment setting decide whether
 * the unified-only wrappers and all wrappers act.
 */
#include <signal.h>
#include <sys/mman.h>

#include <string>

#include "core/config.h"
#include "core/memory.h"
#include "core/test_util.h"
#include "gtest/gtest.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

using qxrt_test::Matches;
using qxrt_test::ReportPattern;
using vrt_testing::CaptureStderr;
using vrt_testing::RunInChild;

constexpr size_t kPage = 4096;

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three pages give the middle page a writable neighbour on each side, which the trimming tests
    // probe.
    pages_ = static_cast<uint8_t*>(
        mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages_, MAP_FAILED);
  }
  void TearDown() override { munmap(pages_, 3 * kPage); }

  // Whether a write at p kills a child process.
  static bool WriteFaults(uint8_t* p) {
    const auto result = RunInChild([p] {
      *static_cast<volatile uint8_t*>(p) = 1;
      return 0;
    });
    // Any end other than a clean exit with status 0, including death by a signal, counts as a
    // fault.
    return !(result.exited && result.exit_code == 0);
  }

  uint8_t* pages_ = nullptr;
};

TEST_F(ProtectTest, WholePagesOnlyProtectsTheInnerPages) {
  uint8_t* page = pages_ + kPage;
  // These 50 bytes end 50 bytes before the middle page, so no whole page lies inside and nothing
  // changes.
  EXPECT_EQ(CpuMemoryProtect(page - 100, 50, PROT_READ, 1), qxrtSuccess);
  EXPECT_FALSE(WriteFaults(page));
  // 4196 = 100 + 4096, so the trimmed range is exactly the middle page.
  EXPECT_EQ(CpuMemoryProtect(page - 100, 4196, PROT_READ, 1), qxrtSuccess);
  EXPECT_TRUE(WriteFaults(page));
  EXPECT_TRUE(WriteFaults(page + kPage - 1));
  EXPECT_FALSE(WriteFaults(page - 1));
  EXPECT_FALSE(WriteFaults(page + kPage));
  page[-1] = 7;  // the byte before stays writable here too
  // Restoring write access matters here because the next write runs in the test process itself and
  // would kill it if the page were still read-only.
  EXPECT_EQ(qxrtInternalSetCpuMemoryReadWrite(page, kPage), qxrtSuccess);
  page[0] = 1;
}

TEST_F(ProtectTest, UnalignedAddressOrSizeIsRefused) {
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(CpuMemoryProtect(pages_ + 1, kPage, PROT_READ, 0), qxrtErrorInvalidAddress); });
  EXPECT_TRUE(Matches(err, "\\)  Page aligned address must be used\n" +
                               ReportPattern("qxrtErrorInvalidAddress") + "$"))
      << err;
  err = CaptureStderr(
      [&] { EXPECT_EQ(CpuMemoryProtect(pages_, 100, PROT_READ, 0), qxrtErrorInvalidAddress); });
  EXPECT_TRUE(Matches(err, "\\)  Page aligned size must be used\n" +
                               ReportPattern("qxrtErrorInvalidAddress") + "$"))
      << err;
  // Zero length returns success before the alignment check, even at an unaligned address.
  EXPECT_EQ(CpuMemoryProtect(pages_ + 1, 0, PROT_READ, 0), qxrtSuccess);  // length 0
}

TEST_F(ProtectTest, MprotectFailureIsReported) {
  // These bits are not a valid protection value, so mprotect fails with EINVAL ("Invalid
  // argument").
  const int bad_protection = 0x7F000000;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(CpuMemoryProtect(pages_, kPage, bad_protection, 0), qxrtErrorInvalidAddress);
  });
  EXPECT_TRUE(Matches(err, "\\)  Fail to call mprotect\\(\\): Invalid argument\n" +
                               ReportPattern("qxrtErrorInvalidAddress") + "$"))
      << err;
}

TEST_F(ProtectTest, WrappersFollowTheSwitches) {
  uint8_t* page = pages_;
  EXPECT_EQ(qxrtInternalSetCpuMemoryReadOnly(nullptr, kPage), qxrtSuccess);
  // With a split address space, the unified-only wrappers return success without protecting
  // anything.
  qxrtInternalSetSplitAddressSpaceForTest(1);
  EXPECT_EQ(qxrtInternalSetUnifiedMemoryReadOnly(page, kPage), qxrtSuccess);
  EXPECT_EQ(qxrtInternalProtectUnifiedMemory(page, kPage, PROT_READ, 1), qxrtSuccess);
  EXPECT_FALSE(WriteFaults(page));  // unified-only wrappers did nothing
  EXPECT_EQ(qxrtInternalProtectCpuMemory(page, kPage, PROT_READ, 1), qxrtSuccess);
  EXPECT_TRUE(WriteFaults(page));
  EXPECT_EQ(qxrtInternalSetCpuMemoryReadWrite(page, kPage), qxrtSuccess);
  // Back on a unified address space, the unified-only wrappers do change protection.
  qxrtInternalSetSplitAddressSpaceForTest(0);
  EXPECT_EQ(qxrtInternalSetUnifiedMemoryReadOnly(page, kPage), qxrtSuccess);
  EXPECT_TRUE(WriteFaults(page));
  EXPECT_EQ(qxrtInternalSetUnifiedMemoryReadWrite(page, kPage), qxrtSuccess);
  EXPECT_FALSE(WriteFaults(page));
}

TEST_F(ProtectTest, MemoryProtectFalseTurnsWrappersOff) {
  vrt_testing::ChildOptions options;
  // The environment change and the global configuration stay inside the child, so the other tests
  // keep the switch on.
  options.set_env["QXRT_MEMORY_PROTECT"] = "false";
  uint8_t* page = pages_;
  const auto result = RunInChild(
      [page] {
        qxrt_global_config_t config = {};
        config.march = QXRT_MARCH_R31;
        config.use_memory_pool = 1;
        // Exit codes 1 to 3 show which step failed.
        if (qxrtSetGlobalConfig(&config) != qxrtSuccess) return 1;
        if (qxrtInternalSetCpuMemoryReadOnly(page, kPage) != qxrtSuccess) return 2;
        // An unaligned address without trimming would normally be refused with an error; success
        // here shows the whole call is skipped.
        if (qxrtInternalProtectCpuMemory(page + 1, 10, PROT_READ, 0) != qxrtSuccess) return 3;
        page[0] = 1;  // still writable
        return 0;
      },
      options);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // No log line or report may be written when the switch is off.
  EXPECT_EQ(result.err, "");
}

}  // namespace
