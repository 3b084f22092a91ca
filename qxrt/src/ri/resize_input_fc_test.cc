/*
 * Exercises the resize-input funccall generator on test models loaded for the R31 march. Each test
 * claims an instance, binds items that all crop the same image, and calls the generator with its
 * log captured. The tests then check the funccall's fields and register block, compare its frozen
 * words with what the generator yields when called directly, and inspect the instance's
 * free-at-next-segment queue. Failing cases check the status, the logged line, an untouched count
 * and an empty queue. The last test reaches the same funccall through qxrtRiBatchStart, which
 * splits ten items into passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "isa/gen_r31.h"
#include "isa/inst_stream.h"
#include "isa/testing/r31_groups.h"
#include "isa/testing/stream_check.h"
#include "ri/ri_extras_test_models.h"
#include "ri/ri_run.h"

namespace {

using namespace ri_extras_test;  // NOLINT: the extras' test models
using vrt_testing::CaptureStderr;

// Fixed addresses the register checks compare against; the intermediate one is written into every
// instance's record by Instance.
constexpr uint64_t kLuma = 0x10000000, kChroma = 0x10200000;
constexpr uint64_t kIntermediate = 0x20000000;

// Binds to the model's first feature, so the single-input model's segment finds it; top and left
// place the region of interest in the image.
qxrt_ri_input_info_t Item(const Loaded& l, int32_t top, int32_t left) {
  return ResizerItem(l.Feature(0), top, left);
}

// A claimed instance of the loaded model with its items bound.
struct Instance {
  uint32_t id;
  qxrt_ri_record_t* ri;
  // Setting segment_count to 2 lets segment 0 pass the generator's index check, and
  // intermediate_region becomes the value expected in output register 1.
  Instance(const Loaded& l, uint32_t id_, const std::vector<qxrt_ri_input_info_t>& items)
      : id(id_), ri(Claim(id_, l.model)) {
    ri->segments = qxrtInternalGetModelSegmentTable(l.Info());
    ri->segment_count = 2;
    ri->intermediate_region = kIntermediate;
    // Skipped for an empty list, so the "nothing bound" case reaches the generator with no bound
    // info at all.
    if (!items.empty()) {
      EXPECT_EQ(qxrtInternalRiBindInputInfo(id, items.data(), static_cast<uint32_t>(items.size())),
                qxrtSuccess);
    }
  }
  // Releases the claim even when a test returned early, so the next test can claim the same id.
  ~Instance() { Release(id); }
  // Always asks for segment 0; room defaults to one free funccall slot, and passing 0 reaches the
  // late capacity check.
  enumqxrtError Run(qxrt_funccall_t* fc, uint32_t* count, uint32_t items, std::string* err,
                    uint32_t room = 1) {
    enumqxrtError status = qxrtSuccess;
    *err = CaptureStderr(
        [&] { status = qxrtInternalGentFunccallToResizeInput(fc, count, id, 0, items, room); });
    return status;
  }
};

// Four items with distinct region corners; tests that generate fewer use the leading ones, and
// "beyond the bound slots" asks for five.
std::vector<qxrt_ri_input_info_t> FourItems(const Loaded& l) {
  return {Item(l, 100, 200), Item(l, 0, 0), Item(l, 500, 1000), Item(l, 700, 1500)};
}

TEST(ResizeInputFc, OneFunccallResizesEveryItem) {
  const Loaded l = LoadModel(ResizeModel(), "R31");
  const std::vector<qxrt_ri_input_info_t> items = FourItems(l);
  Instance inst(l, 3, items);
  qxrt_funccall_t fc;
  // Filling the funccall with 0xAB makes the zero checks below prove that the generator cleared
  // every field it does not set.
  memset(&fc, 0xAB, sizeof fc);
  uint32_t count = 0;
  std::string err;
  // Only three of the four bound items are resized.
  ASSERT_EQ(inst.Run(&fc, &count, 3, &err), qxrtSuccess) << err;
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(fc.kind, 2u);
  EXPECT_EQ(fc.march, QXRT_MARCH_R31);
  EXPECT_EQ(fc.fc_flag, 1u);
  EXPECT_EQ(fc.interrupt_num, 0u);
  EXPECT_EQ(fc.core_index, 0u);
  // The summed cost of three items divided by 600 truncates to 0, so their total stays below 600.
  EXPECT_EQ(fc.estimated_time_us, 0u);
  EXPECT_EQ(fc.ri_id, 0u);
  EXPECT_EQ(fc.r31.reg[1], kIntermediate);
  EXPECT_EQ(fc.r31.reg[3], kLuma);
  EXPECT_EQ(fc.r31.reg[4], kChroma);
  // The stride registers hold the stride in 16-byte units: 1920 / 16 = 120.
  EXPECT_EQ(fc.r31.reg[5], 1920u / 16);
  EXPECT_EQ(fc.r31.reg[6], 1920u / 16);
  for (uint32_t r = 0; r < 12; ++r) {
    const uint32_t kind = r == 1 || r == 3 || r == 4 ? QXRT_R31_REG_KIND_ADDRESS
                          : r == 5 || r == 6         ? QXRT_R31_REG_KIND_VALUE
                                                     : QXRT_R31_REG_KIND_UNUSED;
    EXPECT_EQ(fc.r31.reg_kind[r], kind) << r;
    if (kind == QXRT_R31_REG_KIND_UNUSED) {
      EXPECT_EQ(fc.r31.reg[r], 0u) << r;
    }
  }

  // The words: the generator's for each item at its share of the output,
  // then the terminator.
  qxrt_dyn_array_t expected = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&expected, 8, 0), qxrtSuccess);
  // Per-item share = aligned bytes / aligned N: 224 rows x pitch 256 x 4 bytes = 229376 bytes, so
  // item b stores at b x 229376 when the region offset is 0.
  const uint64_t per_item = 224ull * 256 * 4;
  for (uint32_t b = 0; b < 3; ++b) {
    ASSERT_EQ(qxrt_internal_genImageRoiresizeInstR31(
                  &expected, nullptr, &items[b].roi, 224, 224, 256, 1080, 1920, 1920, 1, 3, 4, 5, 6,
                  1, static_cast<uint32_t>(b * per_item), 0, 1, 0, 128, 0, 0),
              qxrtSuccess);
  }
  ASSERT_EQ(qxrt_internal_genRetInstR31(&expected), qxrtSuccess);
  ASSERT_EQ(fc.inst_num, expected.count);
  const std::vector<uint64_t> want = qxrt_isa_testing::StreamWords(expected);
  std::vector<uint64_t> got(fc.inst_num);
  // inst_addr is the frozen stream's address, so its words are readable here directly.
  memcpy(got.data(), reinterpret_cast<const void*>(fc.inst_addr), got.size() * 8);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(qxrt_isa_testing::CheckR31Groups(got));
  qxrtInternalDynArrayDestroy(&expected);

  // The frozen stream is the array's own storage on the unified stand-in.
  const qxrt_ri_mem_free_list_t& queue = inst.ri->free_at_next_segment;
  // The frozen stream is queued exactly once, with a size of eight bytes per word.
  ASSERT_EQ(queue.count, 1u);
  EXPECT_EQ(queue.entries[0].address, fc.inst_addr);
  EXPECT_EQ(queue.entries[0].kind, QXRT_RI_MEM_OPU_CPU);
  EXPECT_EQ(queue.entries[0].size, fc.inst_num * 8);
  // Frees the queued stream for instance 3 before the instance is released.
  EXPECT_EQ(qxrt::ReleaseFreeList(&inst.ri->free_at_next_segment, 3, false), qxrtSuccess);
}

TEST(ResizeInputFc, RegionOffsetAndYOnlyImages) {
  // Places the output at region offset 0x4000, so every item's store address shifts by that
  // amount.
  const Loaded l = LoadModel(ResizeModel(QXRT_REGION_INTERMEDIATE, 0x4000), "R31");
  std::vector<qxrt_ri_input_info_t> items = FourItems(l);
  // A zero chroma pointer makes the generator's chroma flag false and leaves chroma register 4 at
  // 0.
  for (qxrt_ri_input_info_t& i : items) i.uv_ptr = 0;
  Instance inst(l, 4, items);
  qxrt_funccall_t fc = {};
  uint32_t count = 0;
  std::string err;
  ASSERT_EQ(inst.Run(&fc, &count, 2, &err), qxrtSuccess) << err;
  EXPECT_EQ(fc.r31.reg[4], 0u);
  std::vector<uint64_t> words(fc.inst_num);
  memcpy(words.data(), reinterpret_cast<const void*>(fc.inst_addr), words.size() * 8);
  std::vector<uint32_t> stores;
  for (const auto& g : qxrt_isa_testing::DecodeR31Groups(words)) {
    if (g.name == "resize") {
      // With no chroma plane, every resize group is expected to read with src_ext.z of 1.
      EXPECT_EQ(qxrt_isa_testing::ReadResizePass(g).src_ext.z, 1u);
    }
    if (g.name == "store") stores.push_back(qxrt_isa_testing::ReadTransfer(g).address);
  }
  ASSERT_EQ(stores.size(), 2u);
  // Store addresses are in 16-byte units: 0x4000 / 16 = 0x400, and the second item adds 229376 /
  // 16 = 14336.
  EXPECT_EQ(stores[0], 0x4000u / 16);
  EXPECT_EQ(stores[1], (0x4000u + 224 * 256 * 4) / 16);
  EXPECT_EQ(qxrt::ReleaseFreeList(&inst.ri->free_at_next_segment, 4, false), qxrtSuccess);
}

TEST(ResizeInputFc, RefusedImages) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<qxrt_ri_input_info_t>*);
    uint32_t items;
    enumqxrtError status;
    const char* line;
  };
  const Case cases[] = {
      {"stride < width", [](auto* v) { (*v)[0].img_stride = 1904; }, 1, qxrtErrorInvalidConfig,
       "resizer config is invalid. image h/w/s = 1080,1920,1904\n"},
      {"stride 1000", [](auto* v) { (*v)[0].img_stride = (*v)[0].img_width = 1000; }, 1,
       qxrtErrorInvalidConfig, "resizer config is invalid. image h/w/s = 1080,1000,1000\n"},
      {"height 0", [](auto* v) { (*v)[0].img_height = 0; }, 1, qxrtErrorInvalidConfig,
       "resizer config is invalid. image h/w/s = 0,1920,1920\n"},
      {"pad mode 2", [](auto* v) { (*v)[0].pad_mode = 2; }, 1, qxrtErrorInvalidConfig,
       "pad mode 2 is not support\n"},
      {"item 1 of another image", [](auto* v) { (*v)[1].y_ptr += 64; }, 2, qxrtErrorInvalidConfig,
       "resize input of batch 1 does not use the image of batch 0\n"},
      {"item 2 stride < width", [](auto* v) { (*v)[2].img_stride = 16; }, 3, qxrtErrorInvalidConfig,
       "resizer config is invalid. image h/w/s = 1080,1920,16\n"},
      {"beyond the bound slots", [](auto*) {}, 5, qxrtErrorInvalidInputIndex, ""},
      {"a region the generator refuses", [](auto* v) { (*v)[0].roi.size_h = 1; }, 1,
       qxrtErrorInvalidRoi, "resize ROI size can not be smaller than 2"},
  };
  const Loaded l = LoadModel(ResizeModel(), "R31");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<qxrt_ri_input_info_t> items = FourItems(l);
    c.spoil(&items);
    Instance inst(l, 5, items);
    qxrt_funccall_t fc = {};
    // 77 is a sentinel: it must survive every refusal, since count is written only on success.
    uint32_t count = 77;
    std::string err;
    EXPECT_EQ(inst.Run(&fc, &count, c.items, &err), c.status);
    EXPECT_EQ(count, 77u);
    // Every case fails before QueueFrozenStream, so nothing is queued.
    EXPECT_EQ(inst.ri->free_at_next_segment.count, 0u);
    if (c.line[0] != '\0') {
      EXPECT_TRUE(HasError(err, c.line)) << err;
    }
  }
}

TEST(ResizeInputFc, RefusedSegmentsAndInstances) {
  const Loaded l = LoadModel(ResizeModel(), "R31");
  qxrt_funccall_t fc = {};
  uint32_t count = 77;
  std::string err;
  {
    Instance none(l, 6, {});
    EXPECT_EQ(none.Run(&fc, &count, 1, &err), qxrtErrorForDeveloper);  // nothing bound
  }
  EXPECT_EQ(CaptureStderr([&] {
              // Id 256 is refused as an illegal id and the unclaimed id 7 as not in use; both
              // refusals log, so the captured text is not empty.
              EXPECT_EQ(qxrtInternalGentFunccallToResizeInput(&fc, &count, 256, 0, 1, 1),
                        qxrtErrorIllegalRIID);
              EXPECT_EQ(qxrtInternalGentFunccallToResizeInput(&fc, &count, 7, 0, 1, 1),
                        qxrtErrorRiIsNotInUse);
            }).empty(),
            false);
  {
    // Capacity 0: refused after the stream is frozen and queued.
    Instance inst(l, 8, FourItems(l));
    // The stream is already queued when the zero capacity is seen, so one entry stays queued and
    // is released here.
    EXPECT_EQ(inst.Run(&fc, &count, 1, &err, 0), qxrtErrorForDeveloper);
    EXPECT_EQ(inst.ri->free_at_next_segment.count, 1u);
    EXPECT_EQ(qxrt::ReleaseFreeList(&inst.ri->free_at_next_segment, 8, false), qxrtSuccess);
  }
  {
    // A segment with two inputs.
    qb::Model m = ResizeModel();
    // Two segment inputs fail the one-input, one-output check.
    m.segments[0].inputs = {0, 2};
    const Loaded two = LoadModel(m, "R31");
    Instance inst(two, 9, FourItems(two));
    EXPECT_EQ(inst.Run(&fc, &count, 1, &err), qxrtErrorIllegalCPUOperator);
    EXPECT_EQ(inst.ri->free_at_next_segment.count, 0u);
  }
  {
    // The output in an output region.
    const Loaded out = LoadModel(ResizeModel(QXRT_REGION_OUTPUT), "R31");
    Instance inst(out, 10, FourItems(out));
    EXPECT_EQ(inst.Run(&fc, &count, 1, &err), qxrtErrorIllegalCPUOperator);
  }
  {
    // An output of aligned N 0 has no per-item share: refused before
    // anything is generated.
    const Loaded empty = LoadModel(ResizeModel(QXRT_REGION_INTERMEDIATE, 0, 0), "R31");
    Instance inst(empty, 11, FourItems(empty));
    EXPECT_EQ(inst.Run(&fc, &count, 1, &err), qxrtErrorIllegalQXM);
    // The reported status name is expected in the captured log.
    EXPECT_NE(err.find("qxrtErrorIllegalQXM"), std::string::npos) << err;
    EXPECT_EQ(inst.ri->free_at_next_segment.count, 0u);
  }
  {
    // More items than the output's aligned N: the third item's share would
    // lie past the output.
    const Loaded one = LoadModel(ResizeModel(QXRT_REGION_INTERMEDIATE, 0, 2), "R31");
    Instance inst(one, 12, FourItems(one));
    uint32_t fitting = 0;
    EXPECT_EQ(inst.Run(&fc, &fitting, 2, &err), qxrtSuccess) << err;
    // Empties the queue from the passing two-item run, so the check below sees only the failing
    // run.
    EXPECT_EQ(qxrt::ReleaseFreeList(&inst.ri->free_at_next_segment, 12, false), qxrtSuccess);
    // Three items exceed aligned N 2, and the refusal comes before generation.
    EXPECT_EQ(inst.Run(&fc, &count, 3, &err), qxrtErrorIllegalCPUOperator);
    EXPECT_TRUE(HasError(err,
                         "resize output holds 2 items of 224x256, asked for 3 items of "
                         "224x224\n"))
        << err;
    EXPECT_EQ(inst.ri->free_at_next_segment.count, 0u);
  }
  {
    // Two bytes per pixel: the 4-byte pixels of 224 rows of pitch 256 do
    // not fit one item's share of 224 x 256 x 2 bytes.
    qb::Model m = ResizeModel();
    for (qb::Feature& f : m.features) {
      // With 2 bytes per pixel the share drops to 224 x 256 x 2 = 114688 bytes, below the 229120
      // that ResizeOutputEnd gives for the generator's stores.
      if (f.name == "resized") f.aligned[3] = f.valid[3] = 2;
    }
    const Loaded narrow = LoadModel(m, "R31");
    Instance inst(narrow, 13, FourItems(narrow));
    EXPECT_EQ(inst.Run(&fc, &count, 1, &err), qxrtErrorIllegalCPUOperator);
    EXPECT_TRUE(HasError(err,
                         "resize output of 224x224 with pitch 256 needs 229120 bytes per "
                         "item, has 114688\n"))
        << err;
    EXPECT_EQ(inst.ri->free_at_next_segment.count, 0u);
  }
  // Every failing run above used count, and the passing one used fitting, so the sentinel must be
  // intact.
  EXPECT_EQ(count, 77u);
}

TEST(ResizeInputFc, TheRoiInputOfATwoInputModel) {
  qb::Feature a = MakeFeature("first", 1, {1, 1080, 1920, 3}, {1, 1080, 1920, 3}, 1);
  qb::Feature b = MakeFeature("second", 1, {1, 1080, 1920, 3}, {1, 1080, 1920, 3}, 1);
  // The output's valid size is 224x224 within an aligned 224x256 with 4 channels.
  qb::Feature resized = MakeFeature("resized", 3, {1, 224, 256, 4}, {1, 224, 224, 3});
  qb::Feature stray = MakeFeature("stray", 3, {1, 8, 8, 4}, {1, 8, 8, 4});
  qb::Model m = MakeModel({a, b}, 1, {resized, stray});
  m.intermediate_size = 224 * 256 * 4;  // both start at 0; "resized" is the larger
  qb::Segment resize = CpuSegment(14);
  // The segment's input is feature 1, so FindRoiInput must search the first bound info of each
  // input.
  resize.inputs = {1, 1};  // the second input
  resize.outputs = {3, 1};
  m.segments = {resize, OpuSegment({Call(2)})};
  for (const bool found : {true, false}) {
    SCOPED_TRACE(found);
    // Feature 4 is "stray", which no bound info carries, so the search fails and logs that name.
    if (!found) m.segments[0].inputs = {4, 1};  // a feature no info names
    const Loaded l = LoadModel(m, "R31");
    qxrt_ri_input_info_t first = Item(l, 0, 0);
    first.img_stride = 16;  // refused, were it read
    qxrt_ri_input_info_t second = Item(l, 100, 200);
    // Only this item carries feature 1, so the search picks it and never checks first's stride.
    second.feature_handle = l.Feature(1);
    const std::vector<qxrt_ri_input_info_t> items = {first, second};
    Instance inst(l, 11, items);
    qxrt_funccall_t fc = {};
    uint32_t count = 0;
    std::string err;
    if (found) {
      EXPECT_EQ(inst.Run(&fc, &count, 1, &err), qxrtSuccess) << err;
      EXPECT_EQ(qxrt::ReleaseFreeList(&inst.ri->free_at_next_segment, 11, false), qxrtSuccess);
    } else {
      EXPECT_EQ(inst.Run(&fc, &count, 1, &err), qxrtErrorInvalidConfig);
      EXPECT_TRUE(HasError(err, "can not determine roi input for segment stray\n")) << err;
    }
  }
}

// Configures the Q5A march before loading, so the generator refuses by march before any lookup or
// allocation.
TEST(ResizeInputFc, FirstMarchesAreRefused) {
  InChild([] {
    ASSERT_EQ(qxrt_isa_testing::ConfigureMarch(QXRT_MARCH_Q5A), qxrtSuccess);
    const Loaded l = LoadModel(ResizeModel(), "Q5A");
    Instance inst(l, 12, FourItems(l));
    qxrt_funccall_t fc = {};
    uint32_t count = 0;
    std::string err;
    EXPECT_EQ(inst.Run(&fc, &count, 1, &err), qxrtErrorIllegalMARCH);
    EXPECT_EQ(inst.ri->free_at_next_segment.count, 0u);
  });
}

}  // namespace

namespace {

TEST(ResizeInputFc, EveryPassOfAMultiPassStartLeadsWithItsResize) {
  qb::Model m = ResizeModel();
  // The intermediate region holds one 224 x 256 x 4 share for each of kItems items.
  m.intermediate_size = kItems * 224 * 256 * 4;
  const Loaded l = LoadModel(m, "R31");
  void* image = DevAlloc(1920 * 1080 * 2);
  void* output = DevAlloc(kItems * kOutputBytes);
  const qxrt_ri_config_t config = CombinedConfig(output, kItems * kOutputBytes);
  std::vector<qxrt_ri_input_info_t> items;
  for (int32_t k = 0; k < 10; ++k) {
    qxrt_ri_input_info_t i = Item(l, 10 * k, 20 * k);
    i.y_ptr = reinterpret_cast<uint64_t>(image);
    // The chroma plane follows the 1920 x 1080 luma plane inside the same allocation of twice that
    // size.
    i.uv_ptr = i.y_ptr + 1920 * 1080;
    items.push_back(i);
  }
  const qxrt_ri_input_info_t* per_input[1] = {items.data()};
  const uint32_t counts[1] = {10};
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  std::string err;
  enumqxrtError status = qxrtSuccess;
  err = CaptureStderr(
      [&] { status = qxrtRiBatchStart(&fcs, &count, l.model, per_input, counts, &config, 13, 7); });
  ASSERT_EQ(status, qxrtSuccess) << err;
  // Passes of 4, 4 and 2 items: each a resize funccall, then the call.
  ASSERT_EQ(count, 6u);
  const uint32_t pass_items[3] = {4, 4, 2};
  for (uint32_t pass = 0; pass < 3; ++pass) {
    // Each pass's resize funccall sits at an even index, followed by the model's call.
    const qxrt_funccall_t& fc = fcs[2 * pass];
    SCOPED_TRACE(pass);
    EXPECT_EQ(fc.fc_flag, 1u);
    EXPECT_EQ(fc.core_index, 0u);
    EXPECT_EQ(fc.estimated_time_us, 0u);
    EXPECT_EQ(fc.r31.reg[1], qxrt_ri_table[13].intermediate_region);
    EXPECT_EQ(fc.r31.reg[3], reinterpret_cast<uint64_t>(image));
    EXPECT_EQ(fc.r31.reg_kind[5], QXRT_R31_REG_KIND_VALUE);
    std::vector<uint64_t> words(fc.inst_num);
    memcpy(words.data(), reinterpret_cast<const void*>(fc.inst_addr), words.size() * 8);
    uint32_t stores = 0;
    // The resize stream emits one store group per item, so the count equals the pass's item count.
    for (const auto& g : qxrt_isa_testing::DecodeR31Groups(words)) stores += g.name == "store";
    EXPECT_EQ(stores, pass_items[pass]);
    // The call that follows is not a resize funccall, since its flag differs from 1.
    EXPECT_NE(fcs[2 * pass + 1].fc_flag, 1u);
  }
  // Destroying instance 13 cleans up what the batch start set up.
  EXPECT_EQ(qxrtRiDestroy(13), qxrtSuccess);
}

}  // namespace
