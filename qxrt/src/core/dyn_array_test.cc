#include "core/dyn_array.h"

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

class DynArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opu_standin_reset();
    hook_stats = {};
    qxrt_global_config_t config = CountingConfig(QXRT_MARCH_R31);
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  }
  void TearDown() override { qxrtInternalSetSplitAddressSpaceForTest(0); }

  // An ASSERT failure inside this helper returns only from the helper, not from the calling test.
  static void PushInts(qxrt_dyn_array_t* a, int from, int n) {
    for (int i = from; i < from + n; ++i) ASSERT_EQ(qxrtInternalDynArrayPushBack(a, &i), qxrtSuccess);
  }
  // The storage is read as int, so this only suits arrays made with sizeof(int).
  static int At(const qxrt_dyn_array_t& a, uint32_t i) { return static_cast<int*>(a.data)[i]; }
};

TEST_F(DynArrayTest, GrowthOneAtATimeAndNAtATime) {
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&a, sizeof(int), 0), qxrtSuccess);
  EXPECT_EQ(a.data, nullptr);
  PushInts(&a, 0, 5);
  // From empty, the five pushes grow the capacity 1, 2, 4, 4, 8.
  EXPECT_EQ(a.capacity, 8u);
  EXPECT_EQ(a.count, 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(At(a, i), static_cast<int>(i));
  // count 3, capacity 4, append 10 -> 13; count 4, capacity 4, append 2 -> 8
  struct Case {
    uint32_t count, capacity, n, expected;
  } cases[] = {{3, 4, 10, 13}, {4, 4, 2, 8}, {2, 4, 2, 4}};
  for (const Case& c : cases) {
    qxrt_dyn_array_t b = {};
    ASSERT_EQ(qxrtInternalDynArrayCreate(&b, sizeof(int), c.capacity), qxrtSuccess);
    void* first = nullptr;
    ASSERT_EQ(qxrtInternalDynArrayAppendN(&first, &b, c.count), qxrtSuccess);
    ASSERT_EQ(qxrtInternalDynArrayAppendN(&first, &b, c.n), qxrtSuccess);
    EXPECT_EQ(b.capacity, c.expected);
    EXPECT_EQ(first, static_cast<int*>(b.data) + c.count);
    EXPECT_EQ(b.count, c.count + c.n);
    qxrtInternalDynArrayDestroy(&b);
  }
  // Reserve below count cuts the count, not the storage.
  ASSERT_EQ(qxrtInternalDynArrayReserve(&a, 2), qxrtSuccess);
  EXPECT_EQ(a.count, 2u);
  EXPECT_EQ(a.capacity, 8u);
  EXPECT_EQ(qxrtInternalDynArrayDestroy(&a), qxrtSuccess);
  EXPECT_EQ(a.element_size, 0u);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(qxrtInternalDynArrayDestroy(&a), qxrtSuccess);  // without storage
}

TEST_F(DynArrayTest, InsertEraseAndFrozen) {
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&a, sizeof(int), 2), qxrtSuccess);
  PushInts(&a, 10, 3);  // 10 11 12
  int v = 99;
  ASSERT_EQ(qxrtInternalDynArrayInsert(&a, 1, &v), qxrtSuccess);  // 10 99 11 12
  v = 13;
  ASSERT_EQ(qxrtInternalDynArrayInsert(&a, a.count, &v), qxrtSuccess);  // a push
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalDynArrayInsert(&a, a.count + 1, &v), qxrtErrorForDeveloper); });
  EXPECT_TRUE(Matches(err, "^" + ReportPattern("qxrtErrorForDeveloper") + "$"));
  ASSERT_EQ(a.count, 5u);
  const int expected[] = {10, 99, 11, 12, 13};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(At(a, i), expected[i]);
  ASSERT_EQ(qxrtInternalDynArrayFreeze(&a), qxrtSuccess);
  void* data = a.data;
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalDynArrayPushBack(&a, &v), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalDynArrayInsert(&a, 0, &v), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalDynArrayReserve(&a, 100), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalDynArrayClear(&a), qxrtErrorForDeveloper);
  });
  EXPECT_EQ(qxrt_test::Count(err, "qxrtErrorForDeveloper\n"), 4u);  // one per operation
  EXPECT_EQ(qxrtInternalDynArrayErase(&a, 1), qxrtSuccess);  // erase ignores frozen
  EXPECT_EQ(At(a, 1), 11);
  EXPECT_EQ(a.count, 4u);
  CaptureStderr([&] { EXPECT_EQ(qxrtInternalDynArrayErase(&a, 4), qxrtErrorForDeveloper); });
  // Destroy after Freeze leaves the storage to its new owner.
  EXPECT_EQ(qxrtInternalDynArrayDestroy(&a), qxrtSuccess);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.data, nullptr);
  // This array was made in host memory, so the test frees the storage it now owns through the host
  // hook.
  qxrtInternalHookFree(data);
}

TEST_F(DynArrayTest, BrokenArrayReportsOncePerLevel) {
  qxrt_dyn_array_t a = {};
  // A count with null data breaks Validate's rules.
  a.count = 1;  // no storage with a count
  int v = 0;
  const std::string err =
      CaptureStderr([&] { EXPECT_EQ(qxrtInternalDynArrayPushBack(&a, &v), qxrtErrorForDeveloper); });
  EXPECT_EQ(qxrt_test::Count(err, "qxrtErrorForDeveloper\n"), 2u) << err;  // validator + push
  struct Case {
    qxrt_dyn_array_t array;
  } broken[] = {{{4, 2, 1, &v, 0, 0, 0, 0, 0}}, {{4, 1, 0, nullptr, 0, 0, 0, 0, 0}},
                {{0, 0, 1, &v, 0, 0, 0, 0, 0}}, {{4, 0, 1, &v, 0, 0, 0, 0, 1}}};
  // Each broken array goes straight to Validate; the reports are captured and discarded.
  for (Case& c : broken) {
    CaptureStderr(
        [&] { EXPECT_EQ(qxrtInternalDynArrayValidate(&c.array), qxrtErrorForDeveloper); });
  }
  CaptureStderr([&] {
    // The three calls cover element size 0, a null array and an empty append.
    EXPECT_EQ(qxrtInternalDynArrayCreate(&a, 0, 4), qxrtErrorForDeveloper);
    EXPECT_EQ(qxrtInternalDynArrayDestroy(nullptr), qxrtErrorForDeveloper);
    void* out = nullptr;
    qxrt_dyn_array_t ok = {};
    EXPECT_EQ(qxrtInternalDynArrayAppendN(&out, &ok, 0), qxrtErrorForDeveloper);
  });
  EXPECT_EQ(a.count, 1u);  // untouched by the refused create
}

TEST_F(DynArrayTest, SizesBeyond32BitsFailWith7) {
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&a, 1, 32), qxrtSuccess);
  void* out = nullptr;
  ASSERT_EQ(qxrtInternalDynArrayAppendN(&out, &a, 32), qxrtSuccess);
  void* data = a.data;
  CaptureStderr([&] {
    // Count 32 plus n exceeds 32 bits and the doubled capacity of 64 is too small, so the exact
    // Reserve fails.
    EXPECT_EQ(qxrtInternalDynArrayAppendN(&out, &a, 0xFFFFFFF0u), qxrtErrorMemoryAllocationFail);
  });
  EXPECT_EQ(a.count, 32u);
  EXPECT_EQ(a.capacity, 32u);
  EXPECT_EQ(a.data, data);
  qxrtInternalDynArrayDestroy(&a);
  const std::string err = CaptureStderr([&] {
    // 2^20 bytes times 2^13 elements is 2^33 bytes, which StorageBytes refuses. InitEmpty has
    // already set element_size by then.
    EXPECT_EQ(qxrtInternalDynArrayCreate(&a, 1u << 20, 1u << 13), qxrtErrorMemoryAllocationFail);
  });
  EXPECT_TRUE(Matches(err, "^" + ReportPattern("qxrtErrorMemoryAllocationFail") + "$"));
  EXPECT_EQ(a.element_size, 1u << 20);
  EXPECT_EQ(a.capacity, 0u);
  EXPECT_EQ(a.data, nullptr);
}

TEST_F(DynArrayTest, ClearMovesStorageToAcceleratorVisibleMemory) {
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&a, sizeof(int), 4), qxrtSuccess);
  PushInts(&a, 0, 2);
  ASSERT_EQ(qxrtInternalDynArrayClear(&a), qxrtSuccess);
  EXPECT_EQ(a.in_opu_cpumem, 1);
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.element_size, sizeof(int));
  // cpu_allocs stays 0: the recreate asks for no storage, and the host block from Create is not
  // counted here.
  EXPECT_EQ(hook_stats.cpu_allocs, 0);
  PushInts(&a, 0, 1);
  // The first push after Clear makes one accelerator-visible allocation.
  EXPECT_EQ(hook_stats.cpu_allocs, 1);
  qxrtInternalDynArrayDestroy(&a);
  EXPECT_EQ(qxrt_memory_pool_exact.to_free_top + qxrt_memory_pool_near.to_free_top, -2);
  EXPECT_EQ(hook_stats.cpu_frees, 1);
  // Clear of a destroyed array: two reports, stays destroyed.
  const std::string err =
      CaptureStderr([&] { EXPECT_EQ(qxrtInternalDynArrayClear(&a), qxrtErrorForDeveloper); });
  // The destroyed array still validates. The failure comes from Clear's recreate, which refuses
  // the element_size of 0 that Destroy left.
  EXPECT_EQ(qxrt_test::Count(err, "qxrtErrorForDeveloper\n"), 2u);
}

TEST_F(DynArrayTest, CreateInOpuCpuMemFailureGives7) {
  hook_stats.fail_next_allocs = 2;
  qxrt_dyn_array_t a = {};
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalDynArrayCreateInOpuCpuMem(&a, 8, 4, 1, QXRT_POOL_EXACT),
              qxrtErrorMemoryAllocationFail);
  });
  // The accelerator allocation reports its own failure before AllocInitial reports 7.
  EXPECT_TRUE(Matches(err, ReportPattern("qxrtErrorOPUCPUMemAllocFail") +
                               ReportPattern("qxrtErrorMemoryAllocationFail") + "$"));
  // InitEmpty ran before the failed allocation, so the storage kind and flags remain set.
  EXPECT_EQ(a.in_opu_cpumem, 1);
  EXPECT_EQ(a.alloc_flags, 1);
  EXPECT_EQ(a.pool_type, QXRT_POOL_EXACT);
}

TEST_F(DynArrayTest, FreezeToOpuOnHostArrayIsSilent57) {
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&a, 4, 4), qxrtSuccess);
  void* out = nullptr;
  const std::string err =
      CaptureStderr([&] { EXPECT_EQ(qxrtInternalDynArrayFreezeToOpu(&out, &a), qxrtErrorForDeveloper); });
  // The host-memory refusal writes nothing to stderr.
  EXPECT_EQ(err, "");
  EXPECT_EQ(a.frozen, 0);
  qxrtInternalDynArrayDestroy(&a);
}

TEST_F(DynArrayTest, FreezeToOpuUnifiedHandsOverTheStorage) {
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreateInOpuCpuMem(&a, sizeof(int), 4, 0, QXRT_POOL_NONE), qxrtSuccess);
  PushInts(&a, 0, 3);
  opu_standin_clear_records();
  void* out = nullptr;
  ASSERT_EQ(qxrtInternalDynArrayFreezeToOpu(&out, &a), qxrtSuccess);
  // In a unified address space the caller receives the array's own storage, not a copy.
  EXPECT_EQ(out, a.data);
  opu_standin_flush_record record = {};
  ASSERT_EQ(opu_standin_flush_records(&record, 1), 1u);
  EXPECT_EQ(record.addr, a.data);
  // Three ints make 12 bytes: the used part, not the capacity of 16.
  EXPECT_EQ(record.size, 12u);
  EXPECT_EQ(record.op, 2u);
  EXPECT_EQ(a.frozen, 1);
  EXPECT_EQ(a.handed_over, 1);
  qxrtInternalDynArrayDestroy(&a);
  // The storage was handed over, so the test frees it with the accelerator-visible free that
  // matches its kind.
  EXPECT_EQ(hook_stats.cpu_frees, 0);  // the caller owns it
  qxrtInternalOpuCpuMemFree(out);
}

TEST_F(DynArrayTest, FreezeToOpuUnifiedEmptyKeepsOwnership) {
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreateInOpuCpuMem(&a, sizeof(int), 4, 0, QXRT_POOL_NONE), qxrtSuccess);
  // out starts non-null to show that the empty path overwrites it with null.
  void* out = &out;
  ASSERT_EQ(qxrtInternalDynArrayFreezeToOpu(&out, &a), qxrtSuccess);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(a.frozen, 1);
  EXPECT_EQ(a.handed_over, 0);
  qxrtInternalDynArrayDestroy(&a);
  EXPECT_EQ(hook_stats.cpu_frees, 1);  // released by destroy
}

TEST_F(DynArrayTest, FreezeToOpuSplitCopiesIntoANewBlock) {
  qxrtInternalSetSplitAddressSpaceForTest(1);
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreateInOpuCpuMem(&a, sizeof(int), 4, 0, QXRT_POOL_NONE), qxrtSuccess);
  PushInts(&a, 5, 3);
  void* out = nullptr;
  ASSERT_EQ(qxrtInternalDynArrayFreezeToOpu(&out, &a), qxrtSuccess);
  // In split mode a separate staging block is allocated and receives the copy.
  EXPECT_NE(out, a.data);
  EXPECT_EQ(hook_stats.opu_allocs, 1);
  EXPECT_EQ(memcmp(out, a.data, 12), 0);  // the stand-in's copy
  EXPECT_EQ(a.frozen, 1);
  EXPECT_EQ(a.handed_over, 0);
  qxrtInternalDynArrayDestroy(&a);
  EXPECT_EQ(hook_stats.cpu_frees, 1);  // the array kept its storage
  qxrtInternalOpuMemFree(out);
}

TEST_F(DynArrayTest, FreezeToOpuSplitCopyFailure) {
  qxrtInternalSetSplitAddressSpaceForTest(1);
  qxrt_dyn_array_t a = {};
  ASSERT_EQ(qxrtInternalDynArrayCreateInOpuCpuMem(&a, sizeof(int), 4, 0, QXRT_POOL_NONE), qxrtSuccess);
  PushInts(&a, 5, 3);
  hook_stats.fail_memcpy = true;
  // The sentinel shows that a failed copy leaves *out untouched.
  void* out = &out;
  CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalDynArrayFreezeToOpu(&out, &a), qxrtErrorOPUCPUMemcpyFail);
  });
  EXPECT_EQ(out, &out);
  // The copy failed before the array would be frozen, so it remains mutable.
  EXPECT_EQ(a.frozen, 0);
  EXPECT_EQ(hook_stats.opu_allocs, 1);
  EXPECT_EQ(hook_stats.opu_frees, 1);  // the staging block went back
  qxrtInternalDynArrayDestroy(&a);
}

}  // namespace
