#include <string.h>

#include <string>

#include "core/config.h"
#include "core/memory.h"
#include "core/test_util.h"
#include "gtest/gtest.h"
#include "opu_standin.h"
#include "support/capture.h"

namespace {

using qxrt_test::CountingConfig;
using qxrt_test::hook_stats;
using qxrt_test::Matches;
using qxrt_test::ReportPattern;
using vrt_testing::CaptureStderr;

class StagingTest : public ::testing::Test {
 protected:
  // The counters are zeroed and the config installed before the block is allocated, so that
  // allocation is the only one counted. Flush records are cleared after it, so the allocation
  // leaves nothing in Flushes().
  void SetUp() override {
    opu_standin_reset();
    hook_stats = {};
    qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
    ASSERT_EQ(qxrtInternalDeviceMalloc(&block_, 256, 0, QXRT_POOL_NONE), qxrtSuccess);
    opu_standin_clear_records();
  }
  void TearDown() override {
    // Split mode is switched off before the block is freed, so no test hands it on to the next.
    qxrtInternalSetSplitAddressSpaceForTest(0);
    qxrtInternalOpuMemFree(block_);
  }

  std::vector<opu_standin_flush_record> Flushes() {
    std::vector<opu_standin_flush_record> records(16);
    records.resize(opu_standin_flush_records(records.data(), records.size()));
    return records;
  }

  void* block_ = nullptr;
};

TEST_F(StagingTest, UnifiedStagingIsTheBlockItself) {
  void* cpu = nullptr;
  ASSERT_EQ(qxrtInternalGetCpuStagingBuffer(&cpu, 256, 0, QXRT_POOL_EXACT, block_), qxrtSuccess);
  EXPECT_EQ(cpu, block_);
  void* opu = nullptr;
  ASSERT_EQ(qxrtInternalGetOpuStagingBuffer(&opu, 256, 0, QXRT_POOL_EXACT, cpu), qxrtSuccess);
  EXPECT_EQ(opu, block_);
  qxrtInternalReleaseCpuStagingBuffer(cpu);
  qxrtInternalReleaseOpuStagingBuffer(opu);
  EXPECT_EQ(hook_stats.cpu_allocs + hook_stats.opu_allocs, 1);  // the fixture's block only
  EXPECT_EQ(hook_stats.cpu_frees + hook_stats.opu_frees, 0);
}

TEST_F(StagingTest, SplitStagingAllocatesAndReleases) {
  qxrtInternalSetSplitAddressSpaceForTest(1);
  void* cpu = nullptr;
  // In split mode the CPU staging buffer is a fresh allocation, counted by the CPU alloc hook.
  ASSERT_EQ(qxrtInternalGetCpuStagingBuffer(&cpu, 128, 0, QXRT_POOL_NONE, block_), qxrtSuccess);
  EXPECT_NE(cpu, block_);
  EXPECT_EQ(hook_stats.cpu_allocs, 1);
  EXPECT_TRUE(Flushes().empty());  // no cache maintenance off a unified address space
  void* opu = nullptr;
  // The OPU staging buffer for it is another distinct allocation, and each release frees its
  // buffer through its own hook.
  ASSERT_EQ(qxrtInternalGetOpuStagingBuffer(&opu, 128, 0, QXRT_POOL_NONE, cpu), qxrtSuccess);
  EXPECT_NE(opu, cpu);
  qxrtInternalReleaseOpuStagingBuffer(opu);
  qxrtInternalReleaseCpuStagingBuffer(cpu);
  EXPECT_EQ(hook_stats.cpu_frees, 1);
  EXPECT_EQ(hook_stats.opu_frees, 1);
}

TEST_F(StagingTest, NullAddressIsMisuse) {
  // out points at itself as a sentinel, so the last check shows that neither refused call wrote
  // through it.
  void* out = &out;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetCpuStagingBuffer(&out, 8, 0, 0, nullptr), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalGetOpuStagingBuffer(&out, 8, 0, 0, nullptr), qxrtErrorForDeveloper);
  });
  // Anchored at both ends, so stderr must hold exactly one report per call and nothing else.
  EXPECT_TRUE(Matches(err, "^" + ReportPattern("qxrtErrorForDeveloper") +
                               ReportPattern("qxrtErrorForDeveloper") + "$"));
  EXPECT_EQ(out, &out);
}

TEST_F(StagingTest, SplitStagingAllocationFailureIsReported) {
  qxrtInternalSetSplitAddressSpaceForTest(1);
  // The hook refuses both of the next allocations. The single call must then report the status
  // twice and leave out null.
  hook_stats.fail_next_allocs = 2;
  void* out = nullptr;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetCpuStagingBuffer(&out, 8, 0, QXRT_POOL_EXACT, block_),
              qxrtErrorOPUCPUMemAllocFail);
  });
  EXPECT_EQ(qxrt_test::Count(err, "qxrtErrorOPUCPUMemAllocFail\n"), 2u) << err;
  EXPECT_EQ(out, nullptr);
}

TEST_F(StagingTest, UnifiedCopyOntoItselfIsCacheMaintenance) {
  // Copying the block onto itself makes no memcpy. Each call leaves one flush record with its
  // size: op 1 after OPU-to-CPU and after the direction-1 call, op 2 after CPU-to-OPU.
  ASSERT_EQ(qxrtInternalCopyOpuToCpu(block_, block_, 100), qxrtSuccess);
  ASSERT_EQ(qxrtInternalCopyCpuToOpu(block_, block_, 200), qxrtSuccess);
  ASSERT_EQ(qxrtInternalCopyOpuCpu(block_, block_, 50, 1), qxrtSuccess);
  const auto records = Flushes();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].addr, block_);
  EXPECT_EQ(records[0].size, 100u);
  EXPECT_EQ(records[0].op, 1u);
  EXPECT_EQ(records[1].size, 200u);
  EXPECT_EQ(records[1].op, 2u);
  EXPECT_EQ(records[2].op, 1u);
  EXPECT_EQ(hook_stats.memcpys, 0);
}

TEST_F(StagingTest, CopiesGoThroughTheCopyHook) {
  // The 16-byte arrays carry the terminator, so the round trip must bring back the whole string.
  // With distinct source and destination, both copies reach the hook and nothing is flushed.
  char text[16] = "accelerator";
  ASSERT_EQ(qxrtInternalCopyCpuToOpu(block_, text, sizeof(text)), qxrtSuccess);
  char back[16] = {};
  ASSERT_EQ(qxrtInternalCopyOpuToCpu(back, block_, sizeof(back)), qxrtSuccess);
  EXPECT_STREQ(back, "accelerator");
  EXPECT_EQ(hook_stats.memcpys, 2);
  EXPECT_TRUE(Flushes().empty());
}

TEST_F(StagingTest, SplitCopyFailureGives45) {
  qxrtInternalSetSplitAddressSpaceForTest(1);
  // The hook counts each call before it fails. memcpys == 2 therefore shows that the direction-2
  // call is refused before it reaches the hook.
  hook_stats.fail_memcpy = true;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalCopyCpuToOpu(block_, block_, 8), qxrtErrorOPUCPUMemcpyFail);
    EXPECT_EQ(qxrtInternalCopyOpuToCpu(block_, block_, 8), qxrtErrorOPUCPUMemcpyFail);
    EXPECT_EQ(qxrtInternalCopyOpuCpu(block_, block_, 8, 2), qxrtErrorForDeveloper);
  });
  EXPECT_TRUE(Matches(err, "^" + ReportPattern("qxrtErrorOPUCPUMemcpyFail") +
                               ReportPattern("qxrtErrorOPUCPUMemcpyFail") +
                               ReportPattern("qxrtErrorForDeveloper") + "$"))
      << err;
  EXPECT_EQ(hook_stats.memcpys, 2);
}

}  // namespace
