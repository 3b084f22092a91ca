/*
 * Tests the slot table directly: how slot, model and feature indices pack into 64-bit handles, how
 * slots are handed out, refused when full and reused, how run-instance references and protected
 * regions hold a slot, and how model and feature handles resolve to records of a loaded file. The
 * slot table is process-wide state, so tests that take slots themselves release the slot's
 * protected regions first and then the slot, because a slot that still records a region refuses
 * release. TableFillsUpAndReusesFreedSlots expects slot 0 first, so it relies on no earlier test
 * leaving a slot taken. Memory protection is tested in child processes, where a faulting write can
 * end the process with a known exit code.
 */
#include "qxm/slots.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "core/config.h"
#include "qxm/format.h"
#include "qxm/qxm_test_util.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace {

namespace qb = qxm_builder;
using qxm_test::CountOccurrences;
using qxm_test::CountReports;
using qxm_test::HandLoaded;
using vrt_testing::CaptureStderr;

TEST(QxmSlotTest, HandlesEncodeSlotModelAndFeature) {
  // A qxm handle sets bit 63, puts the slot at bit 48 and fills the 48 bits below with ones, so
  // slot 5 gives 0x8005 followed by twelve F digits.
  EXPECT_EQ(qxrtInternalMakeQxmHandle(5), 0x8005FFFFFFFFFFFFull);
  // Model 3 lands at bit 22 (3 << 22 = 0xC00000), and the feature bits below it stay zero.
  EXPECT_EQ(qxrtInternalMakeModelHandle(5, 3), 0x8005000000C00000ull);
  // Only the low 24 bits of the model index are kept.
  EXPECT_EQ(qxrtInternalMakeModelHandle(1, 0x1FFFFFF), 0x8001000000000000ull | (0xFFFFFFull << 22));
  // The maker keeps only the low 22 bits of the feature index 0x400001. Otherwise its bit 22 would
  // have added 1 to the model, which reads back as 2.
  const qxrt_feature_handle_t f = qxrtInternalMakeFeatureHandle(0x7ffe, 2, 0x400001);
  EXPECT_EQ(qxrt::HandleSlot(f), 0x7ffeu);
  EXPECT_EQ(qxrt::HandleModel(f), 2u);
  EXPECT_EQ(qxrt::HandleFeature(f), 1u);
}

TEST(QxmSlotTest, TableFillsUpAndReusesFreedSlots) {
  std::vector<uint32_t> taken;
  taken.reserve(QXRT_QXM_SLOT_COUNT);
  for (uint32_t i = 0; i < QXRT_QXM_SLOT_COUNT; ++i) {
    uint32_t slot = 0;
    ASSERT_EQ(qxrtInternalGetIdleQXMIndex(&slot), qxrtSuccess);
    // Slots come out in index order starting from 0.
    ASSERT_EQ(slot, i);
    taken.push_back(slot);
  }
  // Once every slot is taken, the high-water mark reads 32766. The index 0x7fff, one above it,
  // serves as the out-of-range slot in these tests.
  EXPECT_EQ(qxrt_qxm_slot_table.highest_index.load(), 32766u);
  // Preset so that the check below shows a refused request leaves the output untouched.
  uint32_t slot = 12345;
  std::string err =
      CaptureStderr([&] { EXPECT_EQ(qxrtInternalGetIdleQXMIndex(&slot), qxrtErrorQXMSlotIsFull); });
  EXPECT_EQ(slot, 12345u);
  EXPECT_EQ(CountOccurrences(err, "Qxm slot is full. Offload some QXMs before loading more\n"), 1);
  EXPECT_EQ(CountReports(err), 1);

  // Only slot 5 is freed while all the others stay taken, so the next request can only return 5.
  // Once released, 5 is no longer valid, yet IsOccupied with false still reports it.
  ASSERT_EQ(qxrtInternalReleaseQxmSlot(5), qxrtSuccess);
  EXPECT_FALSE(qxrtInternalQxmSlotIsValid(5));
  EXPECT_TRUE(qxrtInternalQxmSlotIsOccupied(5, false));
  ASSERT_EQ(qxrtInternalGetIdleQXMIndex(&slot), qxrtSuccess);
  EXPECT_EQ(slot, 5u);

  qxrt_qxm_slot_table_snapshot_t* snapshot = new qxrt_qxm_slot_table_snapshot_t;
  // The snapshot holds the high-water mark and the same slot pointer that qxrtInternalGetQxmSlot
  // returns.
  qxrtInternalSnapshotQxmSlotTable(snapshot);
  EXPECT_EQ(snapshot->highest_index, 32766u);
  EXPECT_EQ(snapshot->slots[5], qxrtInternalGetQxmSlot(5));
  delete snapshot;

  // Regions go before each slot, since release refuses a slot that still records one, as
  // RunInstanceReferences shows.
  for (uint32_t s : taken) {
    qxrtInternalReleaseQxmProtectedRegions(s);
    ASSERT_EQ(qxrtInternalReleaseQxmSlot(s), qxrtSuccess);
  }
  EXPECT_EQ(qxrt_qxm_slot_table.highest_index.load(), 32766u);  // never decreases
  // Slot 0 was already released and 0x7fff is beyond the last index, and both give the same error.
  EXPECT_EQ(qxrtInternalReleaseQxmSlot(0), qxrtErrorIllegalQXM);
  EXPECT_EQ(qxrtInternalReleaseQxmSlot(0x7fff), qxrtErrorIllegalQXM);
}

TEST(QxmSlotTest, RunInstanceReferences) {
  uint32_t slot = 0;
  ASSERT_EQ(qxrtInternalGetIdleQXMIndex(&slot), qxrtSuccess);
  // Releasing a reference the slot does not hold fails and is reported once, and the count stays
  // 0.
  std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalReleaseQxmSlotRef(slot), qxrtErrorIllegalQXMHandle); });
  EXPECT_EQ(CountReports(err), 1);
  EXPECT_EQ(qxrtInternalGetQxmRiRefCount(slot), 0u);
  // Each add raises the count and each release lowers it by one: 2, then 1.
  EXPECT_EQ(qxrtInternalAddQxmSlotRef(slot), qxrtSuccess);
  EXPECT_EQ(qxrtInternalAddQxmSlotRef(slot), qxrtSuccess);
  EXPECT_EQ(qxrtInternalGetQxmRiRefCount(slot), 2u);
  EXPECT_EQ(qxrtInternalReleaseQxmSlotRef(slot), qxrtSuccess);
  EXPECT_EQ(qxrtInternalGetQxmRiRefCount(slot), 1u);
  // A slot being unloaded takes no new reference.
  qxrtInternalGetQxmSlot(slot)->unloading = 1;
  EXPECT_EQ(qxrtInternalAddQxmSlotRef(slot), qxrtErrorIllegalQXM);
  // Adding a reference to an out-of-range or empty slot fails without writing to stderr. Releasing
  // one, below, does report.
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalAddQxmSlotRef(0x7fff), qxrtErrorIllegalQXM);
    EXPECT_EQ(qxrtInternalAddQxmSlotRef(slot + 1), qxrtErrorIllegalQXM);
  });
  EXPECT_EQ(err, "");
  err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalReleaseQxmSlotRef(slot + 1), qxrtErrorIllegalQXMHandle); });
  EXPECT_EQ(CountReports(err), 1);
  // A recorded region (a null address is recorded, not protected) keeps the
  // slot until the regions are released.
  const qxrt_qxm_protected_region_t region = {0, QXRT_REGION_KIND_HOST_COPY, 4096, 0};
  ASSERT_EQ(qxrtInternalAddQxmProtectedRegion(slot, &region), qxrtSuccess);
  // With a region recorded, release fails with qxrtErrorForDeveloper and one report. Once the
  // regions are released, the same call succeeds.
  err = CaptureStderr([&] { EXPECT_EQ(qxrtInternalReleaseQxmSlot(slot), qxrtErrorForDeveloper); });
  EXPECT_EQ(CountReports(err), 1);
  EXPECT_EQ(qxrtInternalReleaseQxmProtectedRegions(slot), qxrtSuccess);
  EXPECT_EQ(qxrtInternalReleaseQxmSlot(slot), qxrtSuccess);
}

TEST(QxmSlotTest, FieldSettersAndReaders) {
  uint32_t slot = 0;
  ASSERT_EQ(qxrtInternalGetIdleQXMIndex(&slot), qxrtSuccess);
  // Static and 8-aligned, so its address d stays fixed for the test and the expected offsets can
  // be computed from it.
  alignas(8) static uint8_t descriptor[256];
  const uint64_t d = reinterpret_cast<uintptr_t>(descriptor);
  qxrt_qxm_jit_funccall_t jit[2] = {};
  // Both OPU bases are still zero here, so the parameter offset computed now is 16 - d.
  ASSERT_EQ(qxrtInternalSetQxmDescriptor(slot, descriptor, 256, jit, 2), qxrtSuccess);
  ASSERT_EQ(qxrtInternalSetQxmOpuAddr(slot, 0x100000, 0x200000, 1), qxrtSuccess);
  const qxrt_qxm_slot_t* s = qxrtInternalGetQxmSlot(slot);
  EXPECT_EQ(s->preset, 1);
  // Offset = base + 16 - descriptor address. For example, with d = 0x1000 the instruction offset
  // is 0x100010 - 0x1000 = 0xFF010.
  EXPECT_EQ(qxrtInternalGetQxmInstOffset(slot), static_cast<int64_t>(0x100000 + 16 - d));
  // The address setter recomputes only the instruction offset.
  EXPECT_EQ(qxrtInternalGetQxmParamOffset(slot), static_cast<int64_t>(16 - d));
  // Setting the descriptor again recomputes both offsets from the bases now stored in the slot.
  ASSERT_EQ(qxrtInternalSetQxmDescriptor(slot, descriptor, 256, jit, 2), qxrtSuccess);
  EXPECT_EQ(qxrtInternalGetQxmParamOffset(slot), static_cast<int64_t>(0x200000 + 16 - d));
  EXPECT_EQ(qxrtInternalGetQxmJitFunccalls(slot), jit);
  EXPECT_EQ(qxrtInternalGetQxmJitFunccallNumber(slot), 2u);
  // The placeholder getter hands out the address of the slot's placeholder_luma field.
  EXPECT_EQ(qxrtInternalGetQxmPlaceholderImage(slot), &s->placeholder_luma);
  // slot + 1 is empty, 0x7fff is out of range and 0x12345 is wider than the 15-bit slot field. For
  // each of them, readers give 0 or null and setters fail.
  for (uint32_t bad : {slot + 1, 0x7fffu, 0x12345u}) {
    EXPECT_EQ(qxrtInternalGetQxmRiRefCount(bad), 0u);
    EXPECT_EQ(qxrtInternalGetQxmPlaceholderImage(bad), nullptr);
    EXPECT_EQ(qxrtInternalGetQxmJitFunccalls(bad), nullptr);
    EXPECT_EQ(qxrtInternalGetQxmJitFunccallNumber(bad), 0u);
    EXPECT_EQ(qxrtInternalGetQxmInstOffset(bad), 0);
    EXPECT_EQ(qxrtInternalSetQxmOpuAddr(bad, 1, 2, 0), qxrtErrorIllegalQXM);
    EXPECT_EQ(qxrtInternalSetQxmDescriptor(bad, descriptor, 1, nullptr, 0), qxrtErrorIllegalQXM);
    EXPECT_FALSE(qxrtInternalQxmSlotIsOccupied(bad, true));
  }
  EXPECT_FALSE(qxrtInternalQxmSlotIsOccupied(0x7fff, false));
  qxrtInternalReleaseQxmProtectedRegions(slot);
  EXPECT_EQ(qxrtInternalReleaseQxmSlot(slot), qxrtSuccess);
}

TEST(QxmSlotTest, ModelResolve) {
  qb::QxmFile f = qb::DefaultFile();
  const qb::Written w = qb::Write(f);
  HandLoaded file(w.bytes);
  const uint8_t* model = nullptr;
  // Feature field 0 here and all ones below both resolve to model 0's record, so the feature bits
  // play no part in model resolution.
  const qxrt_model_handle_t zeros = qxrtInternalMakeModelHandle(file.slot(), 0);
  ASSERT_EQ(qxrtInternalGetModelInfoFromHandle(&model, &zeros), qxrtSuccess);
  EXPECT_EQ(model, file.model_record(0));
  const qxrt_model_handle_t ones = zeros | 0x3FFFFF;
  const uint8_t* again = nullptr;
  ASSERT_EQ(qxrtInternalGetModelInfoFromHandle(&again, &ones), qxrtSuccess);
  EXPECT_EQ(again, model);

  // A model-file handle: model index 67108863.
  const qxrt_model_handle_t qxm = file.qxm();
  model = nullptr;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetModelInfoFromHandle(&model, &qxm), qxrtErrorInvalidModelHandle);
  });
  EXPECT_NE(err.find("model id from handle: 67108863, but model number in qxm: 1\n"),
            std::string::npos);
  EXPECT_LT(err.find("model id from handle"), err.find("qxrtErrorInvalidModelHandle\n"));
  EXPECT_EQ(CountReports(err), 1);
  EXPECT_EQ(model, nullptr);

  // With bit 63 cleared, resolution fails before any index check, so no "model id" line appears.
  const qxrt_model_handle_t clear = ones & ~(1ull << 63);
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetModelInfoFromHandle(&model, &clear), qxrtErrorInvalidModelHandle);
  });
  EXPECT_EQ(CountReports(err), 1);
  EXPECT_EQ(err.find("model id"), std::string::npos);
  const qxrt_model_handle_t empty = qxrtInternalMakeModelHandle(0x7fff, 0);
  err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetModelInfoFromHandle(&model, &empty), qxrtErrorInvalidModelHandle);
  });
  EXPECT_EQ(CountReports(err), 1);
}

TEST(QxmSlotTest, FeatureResolve) {
  qb::QxmFile f = qb::DefaultFile();
  f.models.push_back(qb::DefaultModel("model1"));
  const qb::Written w = qb::Write(f);
  HandLoaded file(w.bytes);
  const uint8_t* feature = nullptr;
  // The record is found at model 1's record plus the distance the writer laid out between that
  // model and its feature 1.
  const qxrt_feature_handle_t h = file.feature(1, 1);
  ASSERT_EQ(qxrtInternalGetFeatureInfoFromHandle(&feature, &h), qxrtSuccess);
  EXPECT_EQ(feature, file.model_record(1) +
                         (w.layout.models[1].features[1].record - w.layout.models[1].record));

  // These are a feature past model 1's last, a model past the file's two, an out-of-range slot and
  // an empty slot. Each fails without output and leaves the result null.
  const qxrt_feature_handle_t bad[] = {file.feature(1, 2), file.feature(2, 0),
                                       qxrtInternalMakeFeatureHandle(0x7fff, 0, 0),
                                       qxrtInternalMakeFeatureHandle(file.slot() + 1, 0, 0)};
  for (qxrt_feature_handle_t b : bad) {
    feature = nullptr;
    const std::string err = CaptureStderr([&] {
      EXPECT_EQ(qxrtInternalGetFeatureInfoFromHandle(&feature, &b), qxrtErrorInvalidFeatureHandle);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(feature, nullptr);
  }
  // Of the bad handles, only the one with bit 63 cleared is reported.
  const qxrt_feature_handle_t clear = h & ~(1ull << 63);
  const std::string err = CaptureStderr([&] {
    EXPECT_EQ(qxrtInternalGetFeatureInfoFromHandle(&feature, &clear),
              qxrtErrorInvalidFeatureHandle);
  });
  EXPECT_EQ(CountReports(err), 1);
}

// The exit code of a faulting write. It is distinct from 0, the step codes 10 to 15 and
// ConfigureMarch's 20.
constexpr int kFaulted = 77;

// A page of host memory recorded as a protected region of a new slot; a
// write to it that faults ends the process with kFaulted.
int WriteAfterProtecting(uint32_t kind) {
  struct sigaction action = {};
  // A captureless lambda converts to the plain function pointer sa_handler needs. It exits at once
  // with kFaulted on either signal.
  action.sa_handler = [](int) { _exit(kFaulted); };
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
  uint32_t slot = 0;
  // Each failing step returns its own code, so the child's exit code names the step that failed.
  if (qxrtInternalGetIdleQXMIndex(&slot) != qxrtSuccess) return 10;
  void* page = nullptr;
  // Page-aligned and one page long, so page protection covers exactly this block.
  if (posix_memalign(&page, 4096, 4096) != 0) return 11;
  const qxrt_qxm_protected_region_t region = {reinterpret_cast<uintptr_t>(page), kind, 4096, 0};
  if (qxrtInternalAddQxmProtectedRegion(slot, &region) != qxrtSuccess) return 12;
  // The region is recorded in the slot whether or not it ends up protected.
  if (qxrtInternalGetQxmSlot(slot)->regions.count != 1) return 13;
  static_cast<volatile uint8_t*>(page)[1] = 7;  // faults when protected
  // This point is reached only if the write did not fault. The page is made writable again before
  // it is freed, then the slot is released.
  if (qxrtInternalReleaseQxmProtectedRegions(slot) != qxrtSuccess) return 14;
  free(page);
  return qxrtInternalReleaseQxmSlot(slot) == qxrtSuccess ? 0 : 15;
}

// Returns 20 when the configuration is refused and 0 otherwise, so a caller can return its result
// directly as an exit code.
int ConfigureMarch(uint32_t march) {
  qxrt_global_config_t config = {};
  config.march = march;
  config.use_memory_pool = 1;
  config.free_mem_cache_after_unused_times = 64;
  return qxrtSetGlobalConfig(&config) == qxrtSuccess ? 0 : 20;
}

TEST(QxmSlotTest, ProtectedRegions) {
  vrt_testing::ChildOptions off;
  off.set_env["QXRT_MEMORY_PROTECT"] = "false";
  // The test runs in children because the handler and page protection affect the whole process,
  // and a fault must end only the child.
  auto r = vrt_testing::RunInChild(
      [] {
        if (int e = ConfigureMarch(QXRT_MARCH_Q5)) return e;
        return WriteAfterProtecting(QXRT_REGION_KIND_HOST_COPY);  // recorded, still writable
      },
      off);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;

  vrt_testing::ChildOptions on;
  // With QXRT_MEMORY_PROTECT unset, each of the three kinds faults. These children keep the
  // default configuration.
  on.unset_env.push_back("QXRT_MEMORY_PROTECT");
  for (uint32_t kind :
       {QXRT_REGION_KIND_HOST_COPY, QXRT_REGION_KIND_CALLER, QXRT_REGION_KIND_OPU}) {
    r = vrt_testing::RunInChild([kind] { return WriteAfterProtecting(kind); }, on);
    EXPECT_TRUE(r.exited) << kind << r.err;
    EXPECT_EQ(r.exit_code, kFaulted) << kind << r.err;
  }
  // Accelerator memory is left alone off a unified address space.
  r = vrt_testing::RunInChild(
      [] {
        // Only the march differs from the faulting OPU case above, and the write succeeds.
        if (int e = ConfigureMarch(QXRT_MARCH_Q6)) return e;
        return WriteAfterProtecting(QXRT_REGION_KIND_OPU);
      },
      on);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // An all-zero region on the out-of-range slot is refused and reported once.
  const qxrt_qxm_protected_region_t region = {0, 0, 0, 0};
  const std::string err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalAddQxmProtectedRegion(0x7fff, &region), qxrtErrorIllegalQXM); });
  EXPECT_EQ(CountReports(err), 1);
}

}  // namespace
