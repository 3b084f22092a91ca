// A DSP model and a multi-pass resize-input model through the stand-in, from
// start to destruction.
#include <gtest/gtest.h>

#include <vector>

#include "cnn_intf.h"
#include "core/memory.h"
#include "isa/testing/stream_check.h"
#include "opu_standin.h"
#include "qxm/load_test_util.h"
#include "ri/ri_extras_test_models.h"

namespace {

using namespace ri_extras_test;  // NOLINT: the extras' test models

// Copies through memcpy, so fields at any byte offset of the instruction binary can be read
// without an aligned pointer.
template <typename T>
T Read(const uint8_t* at) {
  T v;
  memcpy(&v, at, sizeof v);
  return v;
}

// Submits an array on driver core 1 and waits for its interrupt.
void Submit(const qxrt_funccall_t* fcs, uint32_t count, int interrupt) {
  // The funccalls go to core 1 with the two trailing arguments zero. The wait's return value must
  // equal the interrupt passed in.
  ASSERT_EQ(qx_opu_core_set_fc_prio(fcs, count, 1, 0, 0), 0);
  EXPECT_EQ(cnn_core_wait_fc_done(1, 5000), interrupt);
}

TEST(RiExtrasEndToEnd, DspStageThenResizeInputPasses) {
  ASSERT_EQ(cnn_core_open(0), 0);
  // The first segment writes features {2, 1}, which the pool segment reads. The pool writes {3,
  // 1}, which the last segment reads.
  qb::Segment first = OpuSegment({Call(2)});
  first.outputs = {2, 1};
  qb::Segment last = OpuSegment({Call(2, 0, 30)});
  last.inputs = {3, 1};
  {
    Fixture f(DspModel({first, DspSegment(kPool, {2, 1}, {3, 1}), last}), "R31");
    const uint64_t blocks = qxm_load_test::LiveBlocks();
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    // Start with id 50 and interrupt 7 returns only the first segment's single funccall.
    ASSERT_EQ(f.Start(50, &fcs, &count, 7), qxrtSuccess);
    ASSERT_EQ(count, 1u);
    Submit(fcs, count, 7);

    // The second batch holds two funccalls, and the first of them carries the pool stage's binary.
    ASSERT_EQ(qxrtRiContinue(&fcs, &count, 50, 9), qxrtSuccess);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(fcs[0].core_index, 0xffff02u);
    {
      // The binary is read through a registered host mapping and unregistered afterward.
      auto* binary = static_cast<uint8_t*>(opu_mem_register(fcs[0].inst_addr, fcs[0].inst_num));
      ASSERT_NE(binary, nullptr);
      EXPECT_EQ(Read<uint32_t>(binary), 50u);
      EXPECT_EQ(Read<uint32_t>(binary + 4), 2u);
      // Entries start at byte 16. Each entry has its op at offset 0 and its size at offset 16, and
      // the walk advances by that size. Both entries must end within inst_num.
      uint64_t at = 16;
      const uint32_t ops[2] = {kPool, 0};
      for (uint32_t e = 0; e < 2; ++e) {
        EXPECT_EQ(Read<uint32_t>(binary + at), ops[e]) << e;
        const uint64_t size = Read<uint64_t>(binary + at + 16);
        if (e == 0) {
          EXPECT_EQ(Read<uint32_t>(binary + at + 28), 40u + 8 + 1080);
        }
        at += size;
      }
      EXPECT_LE(at, fcs[0].inst_num);
      opu_mem_unregister(binary);
    }
    // After this batch, the next continue returns no funccalls, and only then is the instance
    // destroyed.
    Submit(fcs, count, 9);

    ASSERT_EQ(qxrtRiContinue(&fcs, &count, 50, 9), qxrtSuccess);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(qxrtRiDestroy(50), qxrtSuccess);
    ASSERT_EQ(qxrtInternalDeepCleanAllMemoryPools(), qxrtSuccess);  // pooled blocks too
    EXPECT_EQ(qxm_load_test::LiveBlocks(), blocks);
  }

  // Ten items of one image with aligned N 4: three passes, each led by its
  // resize funccall.
  qb::Model m = ResizeModel();
  // This is 4 x 224 x 256 x 4 = 917504 bytes, exactly the size of the "resized" feature at offset
  // 0.
  m.intermediate_size = kItems * 224 * 256 * 4;
  Fixture f(m, "R31");
  void* image = DevAlloc(1920 * 1080 * 2);
  std::vector<qxrt_ri_input_info_t> items;
  // All ten items share one image buffer, with uv starting right after the 1920 x 1080 y plane.
  // Only the roi offsets change with k.
  for (int32_t k = 0; k < 10; ++k) {
    qxrt_ri_input_info_t i = {};
    i.input_source = QXRT_INPUT_SOURCE_RESIZER;
    i.feature_handle = f.l.Feature(0);
    i.y_ptr = reinterpret_cast<uint64_t>(image);
    i.uv_ptr = i.y_ptr + 1920 * 1080;
    i.img_height = 1080;
    i.img_width = i.img_stride = 1920;
    i.roi = {0, 40 * k, 60 * k, 0, 1, 300, 400, 3};
    items.push_back(i);
  }
  // The baseline is taken after the fixture and the image allocation, so only blocks made by the
  // batch start are compared later.
  const uint64_t blocks = qxm_load_test::LiveBlocks();
  const qxrt_ri_input_info_t* per_input[1] = {items.data()};
  const uint32_t counts[1] = {10};
  qxrt_funccall_t* fcs = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(qxrtRiBatchStart(&fcs, &count, f.l.model, per_input, counts, &f.config, 51, 7),
            qxrtSuccess);
  // Ten items at aligned N 4 need ceil(10 / 4) = 3 passes of two funccalls each, giving 6. The
  // resize funccall sits at each even index.
  ASSERT_EQ(count, 6u);
  for (uint32_t pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(fcs[2 * pass].fc_flag, 1u) << pass;
    // The resize funccall's instruction words are read straight from inst_addr as host memory and
    // checked as R31 groups.
    EXPECT_TRUE(qxrt_isa_testing::CheckR31Groups(std::vector<uint64_t>(
        reinterpret_cast<const uint64_t*>(fcs[2 * pass].inst_addr),
        reinterpret_cast<const uint64_t*>(fcs[2 * pass].inst_addr) + fcs[2 * pass].inst_num)));
  }
  // All six funccalls are submitted at once with interrupt 7. The following continue must then
  // return no more work.
  Submit(fcs, count, 7);
  ASSERT_EQ(qxrtRiContinue(&fcs, &count, 51, 7), qxrtSuccess);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qxrtRiDestroy(51), qxrtSuccess);
  ASSERT_EQ(qxrtInternalDeepCleanAllMemoryPools(), qxrtSuccess);
  EXPECT_EQ(qxm_load_test::LiveBlocks(), blocks);
}

}  // namespace
