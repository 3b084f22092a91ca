#include <string>
#include <vector>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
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
using vrt_testing::CaptureStdout;

class MemPoolTest : public ::testing::Test {
 protected:
  // Pool contents survive a reconfiguration, so a case can change the threshold midway and keep
  // its parked blocks.
  void Configure(uint32_t march = QXRT_MARCH_R31, uint8_t use_pool = 1,
                 uint32_t unused_times = 64) {
    qxrt_global_config_t config = CountingConfig(march, use_pool, unused_times);
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  }
  void SetUp() override {
    opu_standin_reset();
    hook_stats = {};
    Configure();
  }
  void TearDown() override { qxrtInternalDeepCleanAllMemoryPools(); }

  // A block of pool type, parked right away.
  void* Park(int32_t pool_type, uint32_t size, uint32_t flags = 0) {
    void* block = qxrtInternalOpuMemAllocFromPool(pool_type, size, flags);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(qxrtInternalMemFreeFromPool(block, QXRT_MEMORY_TYPE_OPU), 0);
    return block;
  }
};

TEST_F(MemPoolTest, NearReuseRule) {
  void* parked = Park(QXRT_POOL_NEAR, 100);
  EXPECT_EQ(hook_stats.opu_allocs, 1);
  // 3 * 66 / 2 is 99, and a parked 100 must be below that, so a new block is allocated.
  void* b66 = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_NEAR, 66, 0);  // 100 is not below 99
  void* b101 = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_NEAR, 101, 0);
  EXPECT_EQ(hook_stats.opu_allocs, 3);
  EXPECT_NE(b66, parked);
  EXPECT_NE(b101, parked);
  void* b80 = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_NEAR, 80, 0);  // 100 < 120
  EXPECT_EQ(b80, parked);
  EXPECT_EQ(hook_stats.opu_allocs, 3);
  const qxrt_memory_pool_t& pool = qxrt_memory_pool_near;
  // Three in-use entries: the reused block takes the third slot.
  ASSERT_EQ(pool.in_use_top, 2);
  EXPECT_EQ(pool.in_use[2].address, parked);
  EXPECT_EQ(pool.in_use[2].size, 80u);  // the smaller request is recorded
  for (void* b : {b66, b101, b80}) qxrtInternalOpuMemFree(b);
  // Freeing all three parks them in the near pool, so the to-free top ends at 2.
  EXPECT_EQ(pool.to_free_top, 2);
}

TEST_F(MemPoolTest, ExactReuseNeedsEqualFlagsAndSizeAndTakesTheLatest) {
  void* flags0 = Park(QXRT_POOL_EXACT, 64, 0);
  // Same size but different flags cannot reuse the parked block, nor can size 65; each takes a
  // driver allocation, three in all.
  void* other = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 64, 1);
  EXPECT_NE(other, flags0);
  EXPECT_NE(qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 65, 0), flags0);
  EXPECT_EQ(hook_stats.opu_allocs, 3);
  // The CPU-memory kind never takes an accelerator block.
  EXPECT_NE(qxrtInternalOpuCpuMemAllocFromPool(QXRT_POOL_EXACT, 64, 0), flags0);
  EXPECT_EQ(hook_stats.cpu_allocs, 1);
}

TEST_F(MemPoolTest, LaterParkedMatchWins) {
  void* x = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 32, 0);
  void* y = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 32, 0);
  qxrtInternalOpuMemFree(x);
  qxrtInternalOpuMemFree(y);
  // The search runs from the top, so y, parked after x, is handed out first and x next.
  EXPECT_EQ(qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 32, 0), y);
  EXPECT_EQ(qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 32, 0), x);
}

TEST_F(MemPoolTest, AgeingReleasesAfterThreshold) {
  Park(QXRT_POOL_EXACT, 16);
  // Cleaning both pools ages the exact pool's block once per pass; at age 64 it is not yet above
  // the threshold.
  for (int pass = 1; pass <= 64; ++pass) qxrtInternalMemListCleanAll();
  EXPECT_EQ(hook_stats.opu_frees, 0);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free[0].age, 64u);
  qxrtInternalMemListCleanAll();  // pass 65
  EXPECT_EQ(hook_stats.opu_frees, 1);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free_top, -1);
}

TEST_F(MemPoolTest, AgeingWithThresholdZeroAndRemovalOrder) {
  // Threshold 0: one pass raises the age to 1, which is above 0, so the block is freed at once.
  Configure(QXRT_MARCH_R31, 1, 0);
  void* a = Park(QXRT_POOL_EXACT, 16);
  qxrtInternalMemListClean(&qxrt_memory_pool_exact);
  EXPECT_EQ(hook_stats.opu_frees, 1);
  // Mixed ages: only the old ones go, the young keep their place order as
  // removal moves the top entry into each gap.
  Configure(QXRT_MARCH_R31, 1, 1);
  a = Park(QXRT_POOL_EXACT, 16);
  qxrtInternalMemListClean(&qxrt_memory_pool_exact);  // a: age 1
  void* b = Park(QXRT_POOL_EXACT, 17);
  void* c = Park(QXRT_POOL_EXACT, 18);
  qxrt_memory_pool_exact.to_free[1].age = 5;  // b: old
  // From the top: c ages to 1 and stays; b reaches 6 and goes, and c moves into slot 1; a reaches
  // 2 and goes, and c moves into slot 0. With the first release that makes three frees.
  qxrtInternalMemListClean(&qxrt_memory_pool_exact);  // a: 2, b: 6, c: 1
  EXPECT_EQ(hook_stats.opu_frees, 3);
  ASSERT_EQ(qxrt_memory_pool_exact.to_free_top, 0);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free[0].address, c);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free[0].age, 1u);
  (void)a;
  (void)b;
}

TEST_F(MemPoolTest, UnifiedReleaseMatchesByAddressAlone) {
  void* block = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 64, 0);
  // On the default unified address space a release naming the wrong type still finds the block by
  // address, and the parked entry keeps its original type.
  EXPECT_EQ(qxrtInternalMemFreeFromPool(block, QXRT_MEMORY_TYPE_OPU_CPU), 0);
  ASSERT_EQ(qxrt_memory_pool_exact.to_free_top, 0);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free[0].memory_type, QXRT_MEMORY_TYPE_OPU);
}

TEST_F(MemPoolTest, SplitReleaseNeedsTheMemoryType) {
  qxrtInternalSetSplitAddressSpaceForTest(1);
  void* block = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 64, 0);
  // On a split address space the type must match too, so lookup returns 1 and the CPU-memory free
  // goes straight to the driver.
  qxrtInternalOpuCpuMemFree(block);  // not found as type 2: released directly
  EXPECT_EQ(hook_stats.cpu_frees, 1);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free_top, -1);
  EXPECT_EQ(qxrt_memory_pool_exact.in_use_top, 0);
  // The block stays on the in-use list after that, so it is cleared by hand for TearDown and later
  // cases.
  qxrt_memory_pool_exact.in_use_top = -1;  // forget the block handed to the wrong free
  qxrt_memory_pool_exact.in_use[0] = {};
  qxrtInternalSetSplitAddressSpaceForTest(0);
}

TEST_F(MemPoolTest, UnknownAddressGoesStraightToTheDriver) {
  void* block = nullptr;
  // Pool type none skips both pools, so the block is unknown to them and its release returns 1.
  ASSERT_EQ(qxrtInternalDeviceMalloc(&block, 64, 0, QXRT_POOL_NONE), qxrtSuccess);
  EXPECT_EQ(qxrtInternalMemFreeFromPool(block, QXRT_MEMORY_TYPE_OPU), 1);
  qxrtInternalOpuMemFree(block);
  EXPECT_EQ(hook_stats.opu_frees, 1);
  // A null address returns before any lookup, so the free count stays at 1.
  qxrtInternalOpuMemFree(nullptr);
  EXPECT_EQ(hook_stats.opu_frees, 1);
}

TEST_F(MemPoolTest, FullToFreeListReleasesItsTopEntry) {
  std::vector<void*> blocks(QXRT_MEMORY_POOL_LIST_SIZE);
  for (auto& b : blocks) b = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 8, 0);
  for (void* b : blocks) qxrtInternalOpuMemFree(b);
  ASSERT_EQ(qxrt_memory_pool_exact.to_free_top, QXRT_MEMORY_POOL_LIST_SIZE - 1);
  // Size 9 matches no parked size-8 block in the exact pool, so this is a fresh driver block.
  void* extra = qxrtInternalOpuMemAllocFromPool(QXRT_POOL_EXACT, 9, 0);
  EXPECT_EQ(hook_stats.opu_frees, 0);
  // The to-free list is full, so the entry in its last slot, the most recently parked block, is
  // released and the new block takes that slot.
  qxrtInternalOpuMemFree(extra);  // the 4097th parked block
  EXPECT_EQ(hook_stats.opu_frees, 1);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free_top, QXRT_MEMORY_POOL_LIST_SIZE - 1);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free[QXRT_MEMORY_POOL_LIST_SIZE - 1].address, extra);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free[QXRT_MEMORY_POOL_LIST_SIZE - 2].address,
            blocks[QXRT_MEMORY_POOL_LIST_SIZE - 2]);
}

TEST_F(MemPoolTest, FullInUseListFailsTheAllocation) {
  std::vector<void*> blocks(QXRT_MEMORY_POOL_LIST_SIZE);
  for (auto& b : blocks) ASSERT_EQ(qxrtInternalDeviceMalloc(&b, 8, 0, QXRT_POOL_EXACT), qxrtSuccess);
  // out points at itself so a write on failure would be visible.
  void* out = &out;
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalDeviceMalloc(&out, 8, 0, QXRT_POOL_EXACT), qxrtErrorOPUMemAllocFail); });
  EXPECT_EQ(out, &out);  // not written
  EXPECT_EQ(qxrt_test::Count(err, "List in-use full\n"), 2u);  // first attempt and retry
  EXPECT_TRUE(Matches(err, ReportPattern("qxrtErrorOPUMemAllocFail") + "$")) << err;
  EXPECT_EQ(hook_stats.opu_frees, 2);  // each new block went back to the driver
  opu_standin_stats stats;
  opu_standin_get_stats(&stats);
  EXPECT_EQ(stats.live_mem_blocks, static_cast<uint64_t>(QXRT_MEMORY_POOL_LIST_SIZE));
  for (void* b : blocks) qxrtInternalOpuMemFree(b);
}

TEST_F(MemPoolTest, RetryAfterDeepFree) {
  Park(QXRT_POOL_EXACT, 32);
  Park(QXRT_POOL_NEAR, 48);
  qxrt_log_level.store(1);
  // The first driver allocation fails (no parked block of size 500 exists), so the info line is
  // printed at log level 1 and both pools are deep-freed before the retry succeeds.
  hook_stats.fail_next_allocs = 1;
  void* block = nullptr;
  const std::string out = CaptureStdout(
      [&] { EXPECT_EQ(qxrtInternalDeviceMalloc(&block, 500, 0, QXRT_POOL_EXACT), qxrtSuccess); });
  qxrt_log_level.store(0);
  EXPECT_NE(block, nullptr);
  EXPECT_TRUE(Matches(out, "\\[qxrt info\\] .*\\) opu mem alloc from pool FAILED, try to deep free "
                           "mem pool.$"))
      << out;
  EXPECT_EQ(hook_stats.opu_frees, 2);  // both parked blocks released
  EXPECT_EQ(qxrt_memory_pool_exact.to_free_top, -1);
  EXPECT_EQ(qxrt_memory_pool_near.to_free_top, -1);
  qxrtInternalOpuMemFree(block);
}

TEST_F(MemPoolTest, CpuMemRetryAndFailureStatus) {
  // Pooling is on, so even with pool type none the failure triggers a deep free and one retry; two
  // failing allocations make both attempts fail.
  hook_stats.fail_next_allocs = 2;
  void* block = nullptr;
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrt_opu_cpumem_alloc_wrapper(&block, 64, 0, QXRT_POOL_NONE),
              qxrtErrorOPUCPUMemAllocFail);
  });
  EXPECT_TRUE(Matches(err, "^" + ReportPattern("qxrtErrorOPUCPUMemAllocFail") + "$")) << err;
  hook_stats.fail_next_allocs = 1;
  qxrt_log_level.store(1);
  const std::string out = CaptureStdout([&] {
    EXPECT_EQ(qxrtInternalOpuCpuMemAlloc(&block, 64, 0, QXRT_POOL_NONE), qxrtSuccess);
  });
  qxrt_log_level.store(0);
  // With one failure the retry succeeds, and the retry text reaches stdout because the log level
  // is 1.
  EXPECT_TRUE(Matches(out, "opu cpumem alloc from pool FAILED, try to deep free mem pool.$"));
  qxrtInternalOpuCpuMemFree(block);
}

TEST(MemPoolNoPoolTest, DirectAllocationsAndNoRetry) {
  opu_standin_reset();
  hook_stats = {};
  // Pooling off: the pool type passed below is ignored and blocks come straight from the driver.
  qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31, 0);
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  opu_standin_clear_records();
  void* block = nullptr;
  ASSERT_EQ(qxrtInternalDeviceMalloc(&block, 64, 1, QXRT_POOL_EXACT), qxrtSuccess);
  opu_standin_flush_record record = {};
  ASSERT_EQ(opu_standin_flush_records(&record, 1), 1u);  // unified: the new block is invalidated
  EXPECT_EQ(record.addr, block);
  EXPECT_EQ(record.size, 64u);
  // The flush record shows the new block invalidated over its full 64 bytes.
  EXPECT_EQ(record.op, 1u);
  qxrtInternalOpuMemFree(block);
  EXPECT_EQ(hook_stats.opu_frees, 1);
  EXPECT_EQ(qxrtInternalDeepCleanAllMemoryPools(), qxrtErrorInvalidMemoryPool);
  hook_stats.fail_next_allocs = 1;
  qxrt_log_level.store(1);
  std::string out = CaptureStdout([&] {
    CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalDeviceMalloc(&block, 64, 1, QXRT_POOL_EXACT), qxrtErrorOPUMemAllocFail);
    });
  });
  // Without pooling the failure is reported at once, so no retry line appears on stdout.
  EXPECT_EQ(out, "");  // no retry without pooling
}

TEST_F(MemPoolTest, ListErrors) {
  qxrt_memory_pool_entry_t stray[1] = {};
  std::string err = CaptureStderr([&] {
    // stray is none of the four lists, so each of these three calls logs the list-pointer error
    // and fails.
    EXPECT_EQ(qxrtInternalAddToPoolList(stray, 1, 0, stray, 1), nullptr);
    EXPECT_EQ(qxrtInternalDeleteFromPoolList(stray, 0), nullptr);
    EXPECT_EQ(qxrtInternalGetPoolListCount(stray), -1);
  });
  EXPECT_EQ(qxrt_test::Count(err, "List pointer is not either in-use nor to-free from cpu or opu\n"),
            3u);
  err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalDeleteFromPoolList(qxrt_memory_pool_near.to_free, 0), nullptr); });
  EXPECT_TRUE(Matches(err, "\\)  Trying to delete from empty list\n$")) << err;
  err = CaptureStderr([&] {
    // Neither 3 nor 0 is accepted as a pool type here, and both calls log the unsupported-type
    // line.
    EXPECT_EQ(qxrtInternalOpuMemAllocFromPool(3, 8, 0), nullptr);
    EXPECT_EQ(qxrtInternalOpuCpuMemAllocFromPool(0, 8, 0), nullptr);
  });
  EXPECT_EQ(qxrt_test::Count(err, ")  Unsupported pool type\n"), 2u);
  // An index above the top is refused, not read.
  void* parked = Park(QXRT_POOL_NEAR, 8);
  // The near to-free top is 0, so index 1 is refused; 4096 is refused by the checked form before
  // any lookup.
  EXPECT_EQ(qxrtInternalDeleteFromPoolList(qxrt_memory_pool_near.to_free, 1), nullptr);
  EXPECT_EQ(qxrtInternalDeleteFromPoolListChecked(qxrt_memory_pool_near.to_free, 4096), nullptr);
  EXPECT_EQ(qxrtInternalGetPoolListCount(qxrt_memory_pool_near.to_free), 1);
  EXPECT_EQ(qxrtInternalGetPoolListCount(qxrt_memory_pool_near.in_use), 0);
  // Argument 0 copies the near pool, where the parked block sits; 1 copies the exact pool, which
  // is empty.
  EXPECT_EQ(qxrtInternalCopyMemoryPool(0).to_free[0].address, parked);
  EXPECT_EQ(qxrtInternalCopyMemoryPool(1).to_free_top, -1);
}

TEST_F(MemPoolTest, UnknownMemoryTypeIsDroppedWithMessage) {
  // Type 7 is neither known memory type; `this` only fills the address field, because the deep
  // clean refuses to release an unknown type and just drops the entry with a message.
  qxrtInternalAddToPoolList(qxrt_memory_pool_exact.to_free, 8, 0, this, 7);
  const std::string err =
      CaptureStderr([] { qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_exact); });
  EXPECT_TRUE(Matches(err, "\\)  unexpected memory type to free!\n$")) << err;
  EXPECT_EQ(qxrt_memory_pool_exact.to_free_top, -1);
}

TEST_F(MemPoolTest, ReleaseByDescriptor) {
  void* opu = nullptr;
  void* cpu = nullptr;
  // Both blocks come from pool type none, so they are in no pool and their releases go straight to
  // the driver, one of each kind.
  ASSERT_EQ(qxrtInternalDeviceMalloc(&opu, 8, 0, QXRT_POOL_NONE), qxrtSuccess);
  ASSERT_EQ(qxrt_opu_cpumem_alloc_wrapper(&cpu, 8, 0, QXRT_POOL_NONE), qxrtSuccess);
  qxrt_memory_descriptor_t host = {qxrtInternalHookMalloc(8), QXRT_MEMORY_KIND_HOST};
  qxrt_memory_descriptor_t d_opu = {opu, QXRT_MEMORY_KIND_OPU};
  qxrt_memory_descriptor_t d_cpu = {cpu, QXRT_MEMORY_KIND_OPU_CPU};
  qxrt_memory_descriptor_t bad = {opu, 3};
  EXPECT_EQ(qxrtInternalReleaseMemoryByDescriptor(&host), qxrtSuccess);
  EXPECT_EQ(qxrtInternalReleaseMemoryByDescriptor(&d_opu), qxrtSuccess);
  EXPECT_EQ(qxrtInternalReleaseMemoryByDescriptor(&d_cpu), qxrtSuccess);
  const std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalReleaseMemoryByDescriptor(&bad), qxrtErrorInvalidMemoryPool); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(hook_stats.opu_frees, 1);
  EXPECT_EQ(hook_stats.cpu_frees, 1);
}

}  // namespace
