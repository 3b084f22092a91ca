#include "qxm/heap.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/config.h"
#include "core/report.h"
#include "opu_standin.h"
#include "qxm/qxm_test_util.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

using qxm_test::CountReports;
using vrt_testing::CaptureStderr;
using vrt_testing::RunInChild;

uint64_t LiveBlocks() {
  opu_standin_stats stats;
  opu_standin_get_stats(&stats);
  return stats.live_mem_blocks;
}

// The heap table is process-wide: every case runs in a fresh child. A
// failed expectation makes the child exit with 1.
void InChild(const std::function<void()>& body, const vrt_testing::ChildOptions& options = {}) {
  const vrt_testing::ChildResult r = RunInChild(
      [&] {
        body();
        // Expectations fail inside the child process, so they are reported to the parent as exit
        // code 1.
        return ::testing::Test::HasFailure() ? 1 : 0;
      },
      options);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(QxmHeapTest, LargerNeedReplacesTheHeap) {
  InChild([] {
    // Level 1 makes the heap's informational messages print, so the captured stdout can be
    // searched for them.
    qxrt_log_level.store(1);
    const uint64_t base = LiveBlocks();
    uint32_t id = 9;
    std::string out = vrt_testing::CaptureStdout(
        [&] { EXPECT_EQ(qxrtInternalSelectHeap(&id, 4096), qxrtSuccess); });
    EXPECT_EQ(id, 0u);
    EXPECT_NE(out.find("alloc heap size 4096, addr =  0x"), std::string::npos) << out;
    // Two blocks per heap: one for core 0, one for core 1.
    EXPECT_EQ(LiveBlocks(), base + 2);
    EXPECT_EQ(qxrtInternalSelectHeap(&id, 4000), qxrtSuccess);  // fits: nothing new
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(LiveBlocks(), base + 2);
    out = vrt_testing::CaptureStdout(
        [&] { EXPECT_EQ(qxrtInternalSelectHeap(&id, 8192), qxrtSuccess); });
    // Record 0 still holds the 4096-byte heap, so the larger heap goes into the empty record 1 and
    // record 0 is marked abandoned.
    EXPECT_EQ(id, 1u);
    EXPECT_NE(out.find("to abandon in future.\n"), std::string::npos) << out;
    EXPECT_EQ(qxrt_heap_table.heaps[0].abandoned, 1);
    EXPECT_EQ(LiveBlocks(), base + 4);
    // Record 0 has no references, so the clear frees both of its buffers and empties the record.
    out = vrt_testing::CaptureStdout([&] { EXPECT_EQ(qxrtInternalClearHeap(), qxrtSuccess); });
    EXPECT_NE(out.find("abandon heap 0x"), std::string::npos);
    EXPECT_EQ(LiveBlocks(), base + 2);
    EXPECT_EQ(qxrt_heap_table.heaps[0].size, 0u);
    EXPECT_EQ(qxrt_heap_table.heaps[0].core0_buffer, 0u);
    uint32_t size = 0;
    EXPECT_EQ(qxrtInternalGetCurrentHeapIdAndAddRefCnt(&id, &size), qxrtSuccess);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(size, 8192u);
    // A still larger need goes back to record 0.
    EXPECT_EQ(qxrtInternalSelectHeap(&id, 16384), qxrtSuccess);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(qxrt_heap_table.heaps[1].abandoned, 1);
  });
}

TEST(QxmHeapTest, ReferencedHeapSurvivesTheClear) {
  InChild([] {
    const uint64_t base = LiveBlocks();
    uint32_t id = 0, size = 0;
    ASSERT_EQ(qxrtInternalSelectHeap(&id, 4096), qxrtSuccess);
    // Holds a reference on heap 0 so that the later clear must leave it alone.
    ASSERT_EQ(qxrtInternalGetCurrentHeapIdAndAddRefCnt(&id, &size), qxrtSuccess);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(qxrtInternalSelectHeap(&id, 8192), qxrtSuccess);
    EXPECT_EQ(qxrtInternalClearHeap(), qxrtSuccess);
    EXPECT_EQ(LiveBlocks(), base + 4);
    int32_t refs = -1;
    EXPECT_EQ(qxrtInternalGetHeapRefCnt(&refs, 0), qxrtSuccess);
    EXPECT_EQ(refs, 1);
    // Both records hold heaps: a need neither fits fails and changes nothing.
    std::string err = CaptureStderr(
        [&] { EXPECT_EQ(qxrtInternalSelectHeap(&id, 1 << 20), qxrtErrorMemoryAllocationFail); });
    EXPECT_EQ(CountReports(err), 2);
    EXPECT_EQ(LiveBlocks(), base + 4);
    EXPECT_EQ(qxrt_heap_table.heaps[1].size, 8192u);
    // Dropping the reference frees nothing; the next clear does.
    EXPECT_EQ(qxrtInternalReduceHeapRefCnt(0), qxrtSuccess);
    EXPECT_EQ(LiveBlocks(), base + 4);
    EXPECT_EQ(qxrtInternalClearHeap(), qxrtSuccess);
    EXPECT_EQ(LiveBlocks(), base + 2);
    // Dropping below 0: 21, silent, the count stays 0.
    err = CaptureStderr(
        [&] { EXPECT_EQ(qxrtInternalReduceHeapRefCnt(1), qxrtErrorIllegalHeapRegion); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(qxrtInternalGetHeapRefCnt(&refs, 1), qxrtSuccess);
    EXPECT_EQ(refs, 0);
  });
}

TEST(QxmHeapTest, NoHeap) {
  InChild([] {
    const uint64_t base = LiveBlocks();
    uint32_t id = 7, size = 7;
    const std::string err = CaptureStderr([&] {
      // No current heap: the status comes back unreported and the outputs keep their old values.
      EXPECT_EQ(qxrtInternalGetCurrentHeapIdAndAddRefCnt(&id, &size), qxrtErrorIllegalHeapRegion);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(qxrtInternalSelectHeap(&id, 0), qxrtSuccess);  // heap 0 even without a heap
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(LiveBlocks(), base);
    EXPECT_EQ(qxrtInternalClearHeap(), qxrtSuccess);
  });
}

TEST(QxmHeapTest, FailedCore1BufferLeavesNothing) {
  InChild([] {
    const uint64_t base = LiveBlocks();
    // Memory allocation fails from the second request on, so the core-0 buffer succeeds and the
    // core-1 buffer fails.
    opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 2, OPU_STANDIN_FAIL_FOREVER);
    uint32_t id = 5;
    const std::string err = CaptureStderr(
        [&] { EXPECT_EQ(qxrtInternalSelectHeap(&id, 4096), qxrtErrorOPUMemAllocFail); });
    EXPECT_GE(CountReports(err), 2);
    EXPECT_EQ(id, 5u);
    // Back at baseline: the core-0 buffer was freed on the failure path.
    EXPECT_EQ(LiveBlocks(), base);
    EXPECT_EQ(qxrt_heap_table.heaps[0].size, 0u);
    EXPECT_EQ(qxrt_heap_table.heaps[0].core0_buffer, 0u);
    // Turns the injected failure off before checking that the lock was released.
    opu_standin_fail(OPU_STANDIN_FAIL_MEM_ALLOC, 0, 0);
    // The lock was released: the next selection works.
    EXPECT_EQ(qxrtInternalSelectHeap(&id, 4096), qxrtSuccess);
  });
}

// Points at the current child's vector; it is set inside each child before any allocation.
std::vector<uint32_t>* g_flags = nullptr;
// Allocation hook installed through the global config: records each flag, then forwards to the
// real allocator.
void* RecordingAlloc(uint32_t size, uint32_t flags) {
  g_flags->push_back(flags);
  return opu_mem_alloc(size, flags);
}

TEST(QxmHeapTest, CacheableOnlyForExactlyTrue) {
  // Only the exact lowercase value enables the flag; uppercase "TRUE" leaves it at 0.
  for (const auto& [value, flag] : {std::pair<const char*, uint32_t>{"TRUE", 0}, {"true", 1}}) {
    vrt_testing::ChildOptions options;
    options.set_env["QXRT_HEAP_CACHEABLE"] = value;
    const uint32_t expected = flag;
    InChild(
        [expected] {
          std::vector<uint32_t> flags;
          g_flags = &flags;
          qxrt_global_config_t config = {};
          config.march = QXRT_MARCH_Q5;
          config.opu_mem_alloc_fn = RecordingAlloc;
          config.use_memory_pool = 1;
          config.free_mem_cache_after_unused_times = 64;
          ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
          uint32_t id = 0;
          ASSERT_EQ(qxrtInternalSelectHeap(&id, 4096), qxrtSuccess);
          // One allocation per core, both with the same flag.
          ASSERT_EQ(flags.size(), 2u);
          EXPECT_EQ(flags[0], expected);
          EXPECT_EQ(flags[1], expected);
        },
        options);
  }
}

}  // namespace
