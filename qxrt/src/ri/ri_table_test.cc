// The run-instance table: claiming, lookups, release lists, dynamic N.
#include <thread>

#include "ri/ri_test_util.h"

namespace {

using namespace ri_test;
using vrt_testing::CaptureStderr;

constexpr qxrt_model_handle_t kModel = QXRT_RI_DUMMY_MODEL;

// Id 255 is the last valid id. A fresh claim has both release lists on their 32 inline entries and
// a dynamic N array of 4-byte entries with capacity 32. Id 256 is reported once as IllegalRIID.
TEST(RiRecordsTable, ClaimsTheLastIdWithInlineListsAndRefusesBeyond) {
  qxrt_ri_record_t* ri = Claim(255, kModel);
  EXPECT_EQ(ri->model, kModel);
  EXPECT_EQ(ri->in_use, 1u);
  for (const qxrt_ri_mem_free_list_t* list : {&ri->free_at_next_segment, &ri->free_at_destroy}) {
    EXPECT_EQ(list->capacity, 32u);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->entries, list->inline_entries);
  }
  EXPECT_EQ(ri->dynamic_n.element_size, 4u);
  EXPECT_EQ(ri->dynamic_n.capacity, 32u);
  qxrt_ri_record_t* found = nullptr;
  EXPECT_EQ(qxrtInternalGetRiRecord(&found, 255), qxrtSuccess);
  EXPECT_EQ(found, ri);
  Release(255);

  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = qxrtInternalRiInit(256, kModel); });
  EXPECT_EQ(status, qxrtErrorIllegalRIID);
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalRIID"), 1u);
}

// A second claim on a live id must fail without resetting the running instance's model or batch
// count.
TEST(RiRecordsTable, ClaimingAnIdInUseLeavesTheRunningInstanceAlone) {
  qxrt_ri_record_t* ri = Claim(3, 0x1234);
  ri->batch_count = 7;
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = qxrtInternalRiInit(3, kModel); });
  EXPECT_EQ(status, qxrtErrorRiIsInUse);
  EXPECT_EQ(Reports(err, "qxrtErrorRiIsInUse"), 1u);
  EXPECT_EQ(ri->model, 0x1234u);
  EXPECT_EQ(ri->batch_count, 7u);
  Release(3);
}

// Two threads claim ids 0–199 in the same order. For each id exactly one succeeds, and the other
// gets RiIsInUse, either from the unlocked check or from the recheck under the lock.
TEST(RiRecordsTable, RacingClaimsGiveOneWinnerPerId) {
  constexpr uint32_t kIds = 200;
  std::vector<enumqxrtError> a(kIds), b(kIds);
  const std::string err = CaptureStderr([&] {
    std::thread t1([&] {
      for (uint32_t id = 0; id < kIds; ++id) a[id] = qxrtInternalRiInit(id, kModel);
    });
    std::thread t2([&] {
      for (uint32_t id = 0; id < kIds; ++id) b[id] = qxrtInternalRiInit(id, kModel);
    });
    t1.join();
    t2.join();
  });
  for (uint32_t id = 0; id < kIds; ++id) {
    const int winners = (a[id] == qxrtSuccess) + (b[id] == qxrtSuccess);
    EXPECT_EQ(winners, 1) << id;
    EXPECT_TRUE(a[id] == qxrtErrorRiIsInUse || b[id] == qxrtErrorRiIsInUse) << id;
    Release(id);
  }
}

// Looking up a free id with qxrtInternalGetRiRecord hands back its slot and prints nothing. The
// checked getters and appenders report instead.
TEST(RiRecordsTable, FreeIdIsStoredAndReportedOnlyByChecks) {
  qxrt_ri_record_t* found = nullptr;
  enumqxrtError status = qxrtSuccess;
  std::string err = CaptureStderr([&] { status = qxrtInternalGetRiRecord(&found, 9); });
  EXPECT_EQ(status, qxrtErrorRiIsNotInUse);
  EXPECT_EQ(found, &qxrt_ri_table[9]);
  EXPECT_EQ(err, "");

  // Heap getters and appends: 17 above 255, 48 for a free id, with reports.
  uint64_t base = 0;
  uint32_t size = 0;
  const qxrt_ri_mem_free_entry_t entry = {};
  struct Case {
    uint32_t id;
    enumqxrtError expected;
    const char* name;
  };
  for (const Case& c : {Case{256, qxrtErrorIllegalRIID, "qxrtErrorIllegalRIID"},
                        Case{9, qxrtErrorRiIsNotInUse, "qxrtErrorRiIsNotInUse"}}) {
    err = CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalRiGetHeapBaseAddress(&base, c.id, 0), c.expected);
      EXPECT_EQ(qxrtInternalRiGetHeapSize(&size, c.id), c.expected);
      EXPECT_EQ(qxrtInternalRiAppendMemFreeAtDestroy(c.id, &entry), c.expected);
      EXPECT_EQ(qxrtInternalRiAppendMemFreeAtNextSegment(c.id, &entry), c.expected);
    });
    // Each of the four calls reports the error, so at least four reports are expected.
    EXPECT_GE(Reports(err, c.name), 4u);
  }
}

// The first 32 appends stay inline. Appends 33 and 65 each double the storage: the first growth
// allocates without freeing, and the second frees the 64-entry block. Every entry survives both
// copies in order, and the other list stays empty.
TEST(RiRecordsTable, ListsGrowByDoublingIntoSeparateStorage) {
  MallocCounter counter;
  qxrt_ri_record_t* ri = Claim(4, kModel);
  qxrt_ri_mem_free_list_t* list = &ri->free_at_destroy;
  auto append = [](uint64_t k) {
    const qxrt_ri_mem_free_entry_t e = {k, QXRT_RI_MEM_OPU, static_cast<uint32_t>(k), k % 2};
    return qxrtInternalRiAppendMemFreeAtDestroy(4, &e);
  };
  for (uint64_t k = 0; k < 32; ++k) ASSERT_EQ(append(k), qxrtSuccess);
  EXPECT_EQ(list->entries, list->inline_entries);
  const int base_mallocs = counter.mallocs;
  ASSERT_EQ(append(32), qxrtSuccess);
  EXPECT_EQ(list->capacity, 64u);
  EXPECT_NE(list->entries, list->inline_entries);
  EXPECT_EQ(counter.mallocs, base_mallocs + 1);
  EXPECT_EQ(counter.frees, 0);  // the inline entries are never released
  for (uint64_t k = 33; k < 64; ++k) ASSERT_EQ(append(k), qxrtSuccess);
  ASSERT_EQ(append(64), qxrtSuccess);
  EXPECT_EQ(list->capacity, 128u);
  EXPECT_EQ(counter.frees, 1);  // the 64-entry block, once
  for (uint64_t k = 0; k <= 64; ++k) {
    EXPECT_EQ(list->entries[k].address, k);
    EXPECT_EQ(list->entries[k].size, k);
  }
  EXPECT_EQ(ri->free_at_next_segment.count, 0u);

  // A failing growth leaves the list as it was.
  for (uint64_t k = 65; k < 128; ++k) ASSERT_EQ(append(k), qxrtSuccess);
  qxrt_ri_mem_free_entry_t* storage = list->entries;
  MallocCounter::fail_after = 0;
  enumqxrtError status = qxrtSuccess;
  const std::string err = CaptureStderr([&] { status = append(128); });
  MallocCounter::fail_after = -1;
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryAllocationFail"), 1u);
  EXPECT_EQ(list->entries, storage);
  EXPECT_EQ(list->count, 128u);
  EXPECT_EQ(list->capacity, 128u);
  Release(4);
  // After Release, no allocation from the grown lists is left live.
  EXPECT_EQ(counter.live, 0);
}

// Setting index 3 on a fresh table pads indices 0–2 with -1. The checks then cover reads past the
// count, an explicit -1, a rejected -2, a damaged stored value, and out-of-range indices.
TEST(RiRecordsTable, DynamicNTable) {
  qxrt_ri_record_t* ri = Claim(5, kModel);
  ASSERT_EQ(qxrtInternalRiSetDynamicN(ri, 3, 2), qxrtSuccess);
  ASSERT_EQ(ri->dynamic_n.count, 4u);
  const int32_t* values = static_cast<const int32_t*>(ri->dynamic_n.data);
  EXPECT_EQ(std::vector<int32_t>(values, values + 4), (std::vector<int32_t>{-1, -1, -1, 2}));

  int32_t value = 0;
  enumqxrtError status = qxrtSuccess;
  std::string err = CaptureStderr([&] { status = qxrtInternalRiGetDynamicN(&value, ri, 4); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_TRUE(HasError(err, "Invalid dynamic N index\n"));

  ASSERT_EQ(qxrtInternalRiSetDynamicN(ri, 1, -1), qxrtSuccess);
  ASSERT_EQ(qxrtInternalRiGetDynamicN(&value, ri, 1), qxrtSuccess);
  EXPECT_EQ(value, -1);

  err = CaptureStderr([&] { status = qxrtInternalRiSetDynamicN(ri, 1, -2); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_TRUE(HasError(err, "Invalid batch number\n"));

  static_cast<int32_t*>(ri->dynamic_n.data)[2] = -2;  // damaged table
  value = 0;
  err = CaptureStderr([&] { status = qxrtInternalRiGetDynamicN(&value, ri, 2); });
  EXPECT_EQ(status, qxrtErrorForDeveloper);
  EXPECT_EQ(value, -2);
  EXPECT_TRUE(HasError(err, "Invalid batch number\n"));

  // -1 is below zero and 70000 is above the largest allowed index. Neither changes the table,
  // which keeps its 4 entries.
  for (int32_t index : {-1, 70000}) {
    err = CaptureStderr([&] { status = qxrtInternalRiSetDynamicN(ri, index, 1); });
    EXPECT_EQ(status, qxrtErrorForDeveloper) << index;
    EXPECT_TRUE(HasError(err, "Invalid dynamic N index\n"));
  }
  EXPECT_EQ(ri->dynamic_n.count, 4u);
  Release(5);
}

// The copy of a claimed slot matches it byte for byte. An id past the table gives an all-zero
// record and one report.
TEST(RiRecordsTable, CopyRecord) {
  qxrt_ri_record_t* ri = Claim(6, 0xABCD);
  ri->batch_count = 3;
  const qxrt_ri_record_t copy = qxrtInternalRiCopyRecord(6);
  EXPECT_EQ(memcmp(&copy, ri, sizeof(copy)), 0);
  Release(6);

  qxrt_ri_record_t beyond;
  const std::string err = CaptureStderr([&] { beyond = qxrtInternalRiCopyRecord(256); });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalRIID"), 1u);
  const std::vector<uint8_t> zero(sizeof(beyond), 0);
  EXPECT_EQ(memcmp(&beyond, zero.data(), sizeof(beyond)), 0);
}

// With heap_id 1, the getters read heap entry 1: core 1 gets core1_buffer, core 0 gets
// core0_buffer, and the size comes from the same entry. The entry is saved first and restored
// afterwards.
TEST(RiRecordsTable, HeapGettersReadTheInstancesHeapEntry) {
  qxrt_ri_record_t* ri = Claim(7, kModel);
  ri->heap_id = 1;
  qxrt_heap_t saved = {};
  memcpy(static_cast<void*>(&saved), &qxrt_heap_table.heaps[1], sizeof(saved));
  qxrt_heap_table.heaps[1].core0_buffer = 0x1000;
  qxrt_heap_table.heaps[1].core1_buffer = 0x2000;
  qxrt_heap_table.heaps[1].size = 4096;
  uint64_t base = 0;
  uint32_t size = 0;
  EXPECT_EQ(qxrtInternalRiGetHeapBaseAddress(&base, 7, 1), qxrtSuccess);
  EXPECT_EQ(base, 0x2000u);
  EXPECT_EQ(qxrtInternalRiGetHeapBaseAddress(&base, 7, 0), qxrtSuccess);
  EXPECT_EQ(base, 0x1000u);
  EXPECT_EQ(qxrtInternalRiGetHeapSize(&size, 7), qxrtSuccess);
  EXPECT_EQ(size, 4096u);
  memcpy(static_cast<void*>(&qxrt_heap_table.heaps[1]), &saved, sizeof(saved));
  Release(7);
}

}  // namespace
