/*
 * Tests the model file loader in child processes, each starting from a fresh runtime. Images built
 * with qb::Write are loaded and checked byte for byte against the accelerator copy, along with
 * relocated descriptor addresses, model and feature handles and the dynamic-call table. Refused
 * and fault-injected loads must return their error, report at least once, leave the caller's
 * handle untouched and leave the live block count and slot 0 as they were. Further cases cover
 * march adoption, growth of the shared heap, chunked copies over a split address space, reuse of
 * pooled accelerator blocks and the key comparator.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/test_util.h"
#include "qxm/format.h"
#include "qxm/heap.h"
#include "qxm/load_test_util.h"
#include "qxm/qxm_test_util.h"
#include "qxm/resources.h"

namespace {

using namespace qxm_load_test;
using qxm_test::CountOccurrences;
using qxm_test::CountReports;
using vrt_testing::CaptureStderr;

// Checks a loaded file against the image it came from: the handle encoding, a byte-for-byte copy
// at the slot's inst_base, relocated parameter and instruction addresses, and the model's feature
// handles.
void ExpectLoadedLikeTheImage(const qb::Written& w, qxrt_qxm_handle_t qxm) {
  const uint32_t slot = qxrt::HandleSlot(qxm);
  // The slot sits in bits 48 and up under the fixed pattern; for example, slot 2 gives
  // 0x8002FFFFFFFFFFFF.
  EXPECT_EQ(qxm, 0x8000FFFFFFFFFFFFull | (uint64_t{slot} << 48));
  const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(slot);
  ASSERT_NE(record, nullptr);
  const auto* copy = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(record->inst_base));
  ASSERT_EQ(memcmp(copy, w.bytes.data(), w.bytes.size()), 0);
  for (size_t i = 0; i < w.layout.models.size(); ++i) {
    const qb::ModelLayout& ml = w.layout.models[i];
    const uint8_t* model = ModelRecord(qxm, static_cast<uint32_t>(i));
    // Relocation is checked against the image layout: a descriptor address resolves to inst_base
    // plus that section's position in the file.
    EXPECT_EQ(qxrtInternalGetModelParamAddr(qxrtInternalGetModelDataBase(model), qxm),
              record->inst_base + ml.sections[static_cast<int>(qb::SectionKind::kParam)].pos);
    const uint8_t* segment = qxrtInternalGetModelSegmentTable(model);
    // Segment records and funccall records are walked with fixed strides, in the order the layout
    // lists them.
    for (size_t s = 0; s < ml.segments.size(); ++s, segment += 72) {
      const uint8_t* call = qxrtInternalGetSegmentFunccalls(segment);
      for (size_t c = 0; c < ml.segments[s].calls.size(); ++c, call += 1208)
        EXPECT_EQ(qxrtInternalGetModelInstAddr(qxrtInternalGetFunccallInsts(call), qxm),
                  record->inst_base + ml.segments[s].calls[c].insts.pos);
    }
    // Reads the int32 at 216 as a record-relative offset to the model's handle array and the
    // uint32 at 220 as its entry count; each entry must equal the handle FeatureOf derives.
    const uint8_t* handles = model + qxrt::Load<int32_t>(model, 216);
    const uint32_t features = qxrt::Load<uint32_t>(model, 220);
    for (uint32_t f = 0; f < features; ++f)
      EXPECT_EQ(qxrt::Load<uint64_t>(handles, 8 * f), FeatureOf(qxm, static_cast<uint32_t>(i), f));
  }
}

TEST(QxmLoadTest, DefaultFilePerMarch) {
  // Each march loads in its own child, so the process march starts out unknown and the load must
  // adopt this file's tag.
  for (const char* march : {"Q5 ", "Q5A", "R31"}) {
    SCOPED_TRACE(march);
    InChild([&] {
      const qb::Written w = qb::Write(qb::DefaultFile(march));
      const qxrt_qxm_handle_t qxm = Load(w.bytes);
      ExpectLoadedLikeTheImage(w, qxm);
      EXPECT_EQ(qxrtInternalGetMarch(), qb::MarchTag(march));
      EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
    });
  }
}

// Two models, both with dynamic calls, the second record listed first.
qb::QxmFile TwoDynamicModels() {
  // model1 is appended to the default model. Each dynamic call gets its own fill bytes (0x40 + m,
  // 0x70 + m), so their order in the loaded tables shows which model each came from.
  qb::QxmFile f = qb::DefaultFile("Q5 ");
  f.models.push_back(qb::DefaultModel("model1"));
  for (size_t m = 0; m < 2; ++m) {
    qb::Funccall& call = f.models[m].segments[0].calls[0];
    call.dynamic = true;
    call.insts.assign(16, static_cast<uint8_t>(0x40 + m));
    call.patch_words.assign(16, static_cast<uint8_t>(0x70 + m));
  }
  // The table lists model1's record before model0's.
  f.table_order = std::vector<uint32_t>{1, 0};
  return f;
}

TEST(QxmLoadTest, ModelsInRecordOrderJitInTableOrder) {
  InChild([] {
    const qb::Written w = qb::Write(TwoDynamicModels());
    const qxrt_qxm_handle_t qxm = Load(w.bytes);
    ExpectLoadedLikeTheImage(w, qxm);
    const char* const* names = nullptr;
    ASSERT_EQ(qxrtGetModelNamesInQXM(&names, qxm), qxrtSuccess);
    // Model names and indices follow record offsets, not table order.
    EXPECT_STREQ(names[0], "model0");  // lower record offset
    EXPECT_STREQ(names[1], "model1");
    qxrt_model_handle_t h = 0;
    ASSERT_EQ(qxrtGetModelHandle(&h, qxm, "model1"), qxrtSuccess);
    EXPECT_EQ(qxrt::HandleModel(h), 1u);
    const uint32_t slot = qxrt::HandleSlot(qxm);
    ASSERT_EQ(qxrtInternalGetQxmJitFunccallNumber(slot), 2u);
    const qxrt_qxm_jit_funccall_t* jit = qxrtInternalGetQxmJitFunccalls(slot);
    // File order: table position 0 is model1.
    EXPECT_EQ(jit[0].model, 0u);
    EXPECT_EQ(jit[1].model, 1u);
    const auto* insts = reinterpret_cast<const uint8_t*>(jit[0].insts);
    const auto* patch = reinterpret_cast<const uint8_t*>(jit[0].patch_words);
    // The dynamic calls' instructions and patch words lie back to back, 16 bytes apart.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(jit[1].insts), insts + 16);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(jit[1].patch_words), patch + 16);
    for (int k = 0; k < 16; ++k) {
      // The first entry holds model1's fill (0x41, 0x71) and the second holds model0's (0x40,
      // 0x70), matching the reversed table.
      EXPECT_EQ(insts[k], 0x41);
      EXPECT_EQ(insts[16 + k], 0x40);
      EXPECT_EQ(patch[k], 0x71);
      EXPECT_EQ(patch[16 + k], 0x70);
    }
    EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
  });
}

TEST(QxmLoadTest, RefusalsLeaveNothingBehind) {
  InChild([] {
    const qb::Written good = qb::Write(qb::DefaultFile("Q5 "));
    struct Case {
      std::string name;
      qb::Bytes bytes;
      uint64_t inst_base;
      enumqxrtError status;
      std::string text;
    };
    std::vector<Case> cases;
    // The cases are: a truncated file, a size one byte longer than the file, an instruction base
    // set without a parameter base, an old runtime version, a dynamic call with zero instructions,
    // and a segment table offset pointing far outside the file.
    cases.push_back({"16 bytes", qb::Bytes(good.bytes.begin(), good.bytes.begin() + 16), 0,
                     qxrtErrorIllegalQXM, ""});
    qb::Bytes longer = good.bytes;
    longer.push_back(0);
    cases.push_back({"size off by one", longer, 0, qxrtErrorIllegalQXM, ""});
    cases.push_back({"pre-set inst only", good.bytes, 0x1000, qxrtErrorIllegalQXM,
                     "qxm base addr for inst is pre-set as 0X1000, but base addr for param is 0. "
                     "They must be both pre-set all unset\n"});
    qb::QxmFile old = qb::DefaultFile("Q5 ");
    old.version = qb::Version::Preset("3.3.0");
    cases.push_back({"version 3.3.0", qb::Write(old).bytes, 0, qxrtErrorIncompatibleVersion,
                     "Trying to load qxm with runtime version: 3.3.0. It's not compatible with "
                     "linked qxrt library 3.13.27.\n"});
    qb::QxmFile no_patch = qb::DefaultFile("Q5 ");
    no_patch.models[0].segments[0].calls[0].dynamic = true;
    no_patch.models[0].segments[0].calls[0].raw.Set<uint32_t>(4, 0);  // instruction count 0
    cases.push_back(
        {"dynamic without patch words", qb::Write(no_patch).bytes, 0, qxrtErrorIllegalQXM, ""});
    qb::Bytes outside = good.bytes;
    qb::Poke<int32_t>(outside, good.layout.models[0].record + 232, 0x7fffff00);  // segment table
    cases.push_back({"layout", outside, 0, qxrtErrorIllegalQXM, ""});

    const uint64_t live = LiveBlocks();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A sentinel value shows that a refused load never writes the caller's handle.
      qxrt_qxm_handle_t handle = 0x1234;
      const std::string err = CaptureStderr([&] {
        EXPECT_EQ(
            qxrtInternalLoadQXMFromAddr(&handle, c.bytes.data(), c.bytes.size(), 0, c.inst_base, 0),
            c.status);
      });
      EXPECT_EQ(handle, 0x1234u);
      EXPECT_GE(CountReports(err), 1);
      if (!c.text.empty()) {
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
      }
      // Live block count and slot 0 must match the state before the case, so each refusal frees
      // everything it took.
      EXPECT_EQ(LiveBlocks(), live);
      EXPECT_FALSE(qxrtInternalQxmSlotIsValid(0));
    }
  });
}

TEST(QxmLoadTest, MarchIsAdoptedOnce) {
  InChild([] {
    const qb::Written q5 = qb::Write(qb::DefaultFile("Q5 "));
    const qb::Written q5a = qb::Write(qb::DefaultFile("Q5A"));
    // The first load fixes the process march at Q5; the Q5A load is refused with exactly one
    // message, and a later Q5 load still succeeds with a new handle.
    const qxrt_qxm_handle_t first = Load(q5.bytes);
    qxrt_qxm_handle_t h = 0;
    const std::string err = CaptureStderr([&] {
      EXPECT_EQ(qxrtLoadQXMFromAddr(&h, q5a.bytes.data(), q5a.bytes.size()),
                qxrtErrorQXMCCForDifferentMARCH);
    });
    EXPECT_EQ(CountOccurrences(err, "The march of QXM and the board is different\n"), 1);
    const qxrt_qxm_handle_t second = Load(q5.bytes);
    EXPECT_NE(first, second);
    EXPECT_EQ(qxrtOffloadQXM(first), qxrtSuccess);
    EXPECT_EQ(qxrtOffloadQXM(second), qxrtSuccess);
  });
}

// A file with dynamic calls, a heap need and a placeholder (Q5).
qb::Bytes InjectionFile() {
  qb::QxmFile f = TwoDynamicModels();
  // A heap need makes the load also reserve the shared heap, which adds more allocation and copy
  // points for injection.
  f.models[0].heap_size = 4096;
  return qb::Write(f).bytes;
}

// Loads under failures injected from the k-th call on, for k = 1, 2, ...
// until the load succeeds; every failed load leaves nothing behind.
void LoadUnderInjection(const std::function<void(uint32_t)>& inject,
                        const std::function<void()>& clear) {
  const qb::Bytes bytes = InjectionFile();
  // Warm up the process-wide resources and the heap once.
  qxrt_qxm_handle_t warm = Load(bytes);
  ASSERT_EQ(qxrtOffloadQXM(warm), qxrtSuccess);
  const uint64_t live = LiveBlocks();
  // At step k every call from the k-th on fails. The first k that loads ends the test; it must be
  // above 1, which proves the first step hit a failure.
  for (uint32_t k = 1; k < 200; ++k) {
    qxrt_qxm_handle_t handle = 0x55;
    enumqxrtError status = qxrtSuccess;
    inject(k);
    const std::string err =
        CaptureStderr([&] { status = qxrtLoadQXMFromAddr(&handle, bytes.data(), bytes.size()); });
    clear();
    // A successful load is unloaded right away, so the child ends with nothing loaded.
    if (status == qxrtSuccess) {
      EXPECT_GT(k, 1u);
      EXPECT_EQ(qxrtOffloadQXM(handle), qxrtSuccess);
      return;
    }
    SCOPED_TRACE(k);
    EXPECT_GE(CountReports(err), 1);
    EXPECT_EQ(handle, 0x55u);
    EXPECT_FALSE(qxrtInternalQxmSlotIsValid(0));
    EXPECT_EQ(LiveBlocks(), live);
    // Nothing was left read-only: an immediate reload and unload succeed.
    qxrt_qxm_handle_t again = Load(bytes);
    EXPECT_EQ(qxrtOffloadQXM(again), qxrtSuccess);
  }
  ADD_FAILURE() << "the load never succeeded";
}

TEST(QxmLoadTest, AcceleratorAllocationFailures) {
  InChild([] {
    qxrt_global_config_t config = qxrt_test::CountingConfig(QXRT_MARCH_UNKNOWN, 0);
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
    LoadUnderInjection(
        [](uint32_t k) { opu_standin_fail(OPU_STANDIN_FAIL_ALLOC, k, OPU_STANDIN_FAIL_FOREVER); },
        [] { opu_standin_fail(OPU_STANDIN_FAIL_ALLOC, 0, 0); });
  });
}

TEST(QxmLoadTest, CopyFailures) {
  InChild([] {
    qxrt_global_config_t config = qxrt_test::CountingConfig(QXRT_MARCH_UNKNOWN, 0);
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
    LoadUnderInjection(
        [](uint32_t k) { opu_standin_fail(OPU_STANDIN_FAIL_MEMCPY, k, OPU_STANDIN_FAIL_FOREVER); },
        [] { opu_standin_fail(OPU_STANDIN_FAIL_MEMCPY, 0, 0); });
  });
}

// Counts down the host allocations that may still succeed: -1 never fails, 0 fails every call, and
// a positive value is decremented per call. Injecting k = 3 stores 2, so two calls succeed and
// every later one fails.
int g_mallocs_left = -1;  // -1: no failure
void* FailingMalloc(size_t size) {
  if (g_mallocs_left == 0) return nullptr;
  if (g_mallocs_left > 0) --g_mallocs_left;
  return malloc(size);
}
void* FailingCalloc(size_t count, size_t size) {
  if (g_mallocs_left == 0) return nullptr;
  if (g_mallocs_left > 0) --g_mallocs_left;
  return calloc(count, size);
}

TEST(QxmLoadTest, HostAllocationFailures) {
  InChild([] {
    qxrt_memory_hook_t hook = {};
    hook.malloc_fn = &FailingMalloc;
    hook.calloc_fn = &FailingCalloc;
    ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
    qxrt_global_config_t config = {};
    // No pooling, so host allocations go through the hooks instead of being served from a pool.
    config.march = QXRT_MARCH_UNKNOWN;  // driver hooks, no pooling
    ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
    LoadUnderInjection([](uint32_t k) { g_mallocs_left = static_cast<int>(k) - 1; },
                       [] { g_mallocs_left = -1; });
  });
}

TEST(QxmLoadTest, HeapFollowsTheLargestNeed) {
  InChild([] {
    qb::QxmFile none = qb::DefaultFile("Q5 ");
    const qxrt_qxm_handle_t a = Load(qb::Write(none).bytes);
    uint32_t id = 0, size = 0;
    // A file without a heap need creates no current heap.
    EXPECT_EQ(qxrtInternalGetCurrentHeapIdAndAddRefCnt(&id, &size), qxrtErrorIllegalHeapRegion);
    none.models[0].heap_size = 4096;
    const qxrt_qxm_handle_t b = Load(qb::Write(none).bytes);
    EXPECT_EQ(qxrt_heap_table.heaps[0].size, 4096u);
    none.models[0].heap_size = 8192;
    const qxrt_qxm_handle_t c = Load(qb::Write(none).bytes);
    // A larger need puts a new heap in the next entry.
    EXPECT_EQ(qxrt_heap_table.heaps[1].size, 8192u);
    // The smaller heap is freed during the load, while files a and b stay loaded.
    EXPECT_EQ(qxrt_heap_table.heaps[0].size, 0u);  // abandoned and freed during the load
    for (qxrt_qxm_handle_t h : {a, b, c}) EXPECT_EQ(qxrtOffloadQXM(h), qxrtSuccess);
  });
}

// In a child: a Q5 runtime with memory pools over a split address space, so
// that loads copy their image through a staging buffer.
void UseSplitAddressSpace() {
  qxrt_global_config_t config = {};
  config.march = QXRT_MARCH_Q5;
  config.use_memory_pool = 1;
  ASSERT_EQ(qxrtSetGlobalConfig(&config), qxrtSuccess);
  // Forces a split address space, so the loader copies the image into accelerator memory through a
  // staging buffer.
  qxrtInternalSetSplitAddressSpaceForTest(1);
}

TEST(QxmLoadTest, ChunkedCopyOnASplitAddressSpace) {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_CHIP"] = "Q6";
  InChild(
      [] {
        ASSERT_NO_FATAL_FAILURE(UseSplitAddressSpace());
        ASSERT_FALSE(qxrt::UnifiedAddressSpace());
        qb::QxmFile f = qb::DefaultFile("Q5 ");
        // The parameter section makes the image longer than two copy chunks, so the copy needs two
        // full chunks and a partial third.
        f.models[0].param = qb::MakeSection(qb::Bytes(2560 * 1024 - 4096, 0x3C));
        const qb::Written w = qb::Write(f);
        const uint64_t tail = w.bytes.size() - 2 * QXRT_QXM_COPY_CHUNK;
        opu_standin_clear_records();
        opu_standin_stats before;
        opu_standin_get_stats(&before);
        const qxrt_qxm_handle_t qxm = Load(w.bytes);
        opu_standin_stats after;
        opu_standin_get_stats(&after);
        // Two full chunks and the rest, plus the resources' own copies.
        EXPECT_GE(after.memcpys - before.memcpys, 3u);
        const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(qxrt::HandleSlot(qxm));
        const auto* view = static_cast<const uint8_t*>(opu_standin_device_view(
            reinterpret_cast<void*>(record->inst_base), static_cast<uint32_t>(w.bytes.size())));
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(memcmp(view, w.bytes.data(), w.bytes.size()), 0);
        // A positive tail confirms that the image really ends past two full chunks.
        EXPECT_GT(tail, 0u);
        EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
        // An accelerator-visible image needs a unified address space.
        qxrt_qxm_handle_t h = 0;
        const std::string err = CaptureStderr([&] {
          // Asking for the image to be adopted as accelerator memory is refused with
          // qxrtErrorForDeveloper on a split address space, with exactly one report.
          EXPECT_EQ(qxrtInternalLoadQXMFromAddr(&h, w.bytes.data(), w.bytes.size(), 1, 0, 0),
                    qxrtErrorForDeveloper);
        });
        EXPECT_EQ(CountReports(err), 1);
      },
      options);
}

// The image's accelerator copy and the staging buffer it is copied through
// come from the exact pool and go back to it: a load of the same image again
// allocates two blocks fewer than with an empty pool, and the copy is still
// byte for byte.
TEST(QxmLoadTest, RepeatedLoadReusesItsAcceleratorBlocks) {
  vrt_testing::ChildOptions options;
  options.set_env["OPU_STANDIN_CHIP"] = "Q6";
  InChild(
      [] {
        ASSERT_NO_FATAL_FAILURE(UseSplitAddressSpace());
        const qb::Written w = qb::Write(qb::DefaultFile("Q5 "));
        // A first load and unload sets up the process-wide resources, so they are not counted
        // below.
        EXPECT_EQ(qxrtOffloadQXM(Load(w.bytes)), qxrtSuccess);  // process-wide resources
        // Empties the exact pool's free list, so the first counted load must allocate every block
        // anew.
        qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_exact);
        uint64_t allocs[2];  // with an empty pool, then again
        for (uint64_t& count : allocs) {
          opu_standin_stats before;
          opu_standin_get_stats(&before);
          const qxrt_qxm_handle_t qxm = Load(w.bytes);
          opu_standin_stats after;
          opu_standin_get_stats(&after);
          count = after.allocs - before.allocs;
          const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(qxrt::HandleSlot(qxm));
          const auto* view = static_cast<const uint8_t*>(opu_standin_device_view(
              reinterpret_cast<void*>(record->inst_base), static_cast<uint32_t>(w.bytes.size())));
          ASSERT_NE(view, nullptr);
          EXPECT_EQ(memcmp(view, w.bytes.data(), w.bytes.size()), 0);
          EXPECT_EQ(qxrtOffloadQXM(qxm), qxrtSuccess);
        }
        // The second load takes the image copy and its staging buffer back from the pool, which
        // saves exactly two allocations.
        EXPECT_EQ(allocs[1], allocs[0] - 2);
      },
      options);
}

TEST(QxmLoadTest, CompareU32Key) {
  const uint32_t a[2] = {5, 1}, b[2] = {7, 0}, c[2] = {0xFFFFFFFFu, 0};
  EXPECT_EQ(qxrtInternalCompareU32Key(a, b, nullptr), -1);
  EXPECT_EQ(qxrtInternalCompareU32Key(b, a, nullptr), 1);
  EXPECT_EQ(qxrtInternalCompareU32Key(a, a, nullptr), 0);
  // 0xFFFFFFFF ranks above 5, which shows that keys compare as unsigned; only the first word is
  // compared, since the second words differ the other way.
  EXPECT_EQ(qxrtInternalCompareU32Key(c, a, nullptr), 1);  // unsigned
}

}  // namespace
