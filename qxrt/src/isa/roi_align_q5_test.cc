// ROI align for one ROI on "Q5 "/"Q5A".

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/test_util.h"
#include "isa/gen_q5.h"
#include "isa/testing/q5_gen_oracle.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::OpsWith;
using qxrt_isa_testing::OwnedStream;
using qxrt_isa_testing::Q5Op;
using qxrt_isa_testing::ReadResize;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::SplitQ5Ops;

// A 64x64x4 feature map with strides 16 (6 fraction bits), pooled to 7x7.
struct Align {
  // The ROI runs from 0 to 640 in 6 fraction bits, which is pixels 0 to 10.
  int32_t xb = 0, yb = 0, xe = 640, ye = 640;
  // Level -1 lets the ROI pick its level. Pooling mode 0 is the one the ops' pooling flag reports
  // as 1.
  int32_t max_level = 0, level = -1, pooling = 0, sy = 16, sx = 16, mode = 0;
  qxrt_dimension_t valid = {1, 64, 64, 4}, aligned = {1, 64, 64, 4};
  uint32_t in_offset = 0x100, out_offset = 0x2000;
  qxrt_dimension_t out_valid = {1, 7, 7, 4};
  // w_out is the 7-wide output rounded up to 8.
  uint32_t w_out = 8, ch = 4, out_layout = 14;
  uint8_t is_q5a = 1;

  uint32_t march() const { return is_q5a ? QXRT_MARCH_Q5A : QXRT_MARCH_Q5; }
  // Passes input base register 3, input layout 14 and output base register 1. The values given for
  // the ignored parameters do not matter.
  enumqxrtError Run(qxrt_dyn_array_t* stream, uint64_t* cycles) const {
    return qxrt_internal_genRoiAlignInstForOneRoiQ5Q5A(
        stream, xb, yb, xe, ye, max_level, level, pooling, sy, sx, mode, 3, 3, in_offset, valid,
        aligned, 14, 1, out_offset, out_valid, 1, out_valid.h, w_out, ch, out_layout, is_q5a,
        cycles);
  }
  enumqxrtError Run(OwnedStream* stream, uint64_t* cycles) const {
    return Run(stream->get(), cycles);
  }
};

// Requires the stream to close cleanly for the march. From op from_op on, the oracle must find a
// store of out_valid.h * ch * w_out bytes at out_offset.
void ExpectWellFormed(const Align& a, const OwnedStream& stream, size_t from_op = 0) {
  EXPECT_TRUE(stream.ClosesCleanly(a.march()));
  std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), a.march());
  ops.erase(ops.begin(), ops.begin() + from_op);
  EXPECT_TRUE(
      qxrt_isa_testing::StoresTileOutput(ops, a.out_offset, 1, a.out_valid.h * a.ch * a.w_out, 0));
}

TEST(IsaGenQ5RoiAlign, StartOutsideTheMapGoesToTheCpu) {
  // -1 fails the negative-start check. 64 << 6 is column 64 of a 64-wide map and fails the
  // start-past-the-map check.
  for (int32_t xb : {-1, 64 << 6}) {
    Align a;
    a.xb = xb;
    OwnedStream stream;
    uint64_t cycles = 3;
    qxrt_isa_testing::ScopedLogLevel log(1);
    std::string err;
    const std::string out = vrt_testing::CaptureStdout(
        [&] { err = vrt_testing::CaptureStderr([&] { EXPECT_EQ(a.Run(&stream, &cycles), 42); }); });
    EXPECT_EQ(stream.count(), 0u);
    EXPECT_EQ(cycles, 3u);
    EXPECT_EQ(err, "");
    // The exceeding message prints coordinates divided by 2^6: 4096 / 64 = 64.000 and 640 / 64 =
    // 10.000.
    EXPECT_NE(out.find(xb < 0 ? "Encounter negative start point (-1, 0, 640, 640), q5 jit failed!."
                              : "Encounter exceeding start point (64.000, 0.000, 10.000, 10.000), "
                                "feature h/w=64,64, jit failed!."),
              std::string::npos)
        << out;
  }
}

// A 10-pixel ROI pooled to 7 picks level 1 on both marches. That gives one resize onto a 14x14
// grid and one pooling op 38.
TEST(IsaGenQ5RoiAlign, ChosenLevelPoolsOnce) {
  for (uint8_t q5a : {0, 1}) {
    Align a;
    a.is_q5a = q5a;
    OwnedStream stream;
    uint64_t cycles = 0;
    ASSERT_EQ(a.Run(&stream, &cycles), qxrtSuccess);
    EXPECT_GT(cycles, 0u);
    const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), a.march());
    const std::vector<Q5Op> resizes = OpsWith(ops, 40);
    ASSERT_EQ(resizes.size(), 1u);
    const auto r = ReadResize(resizes[0]);
    EXPECT_EQ(r.d.width, 14u);
    EXPECT_EQ(r.d.height, 14u);
    EXPECT_EQ(OpsWith(ops, 38).size(), 1u);
    EXPECT_EQ(OpsWith(ops, 38)[0].Field(38, 6), 1u);  // pooling mode 0
    // First sample at the ROI's start (0 pixels), 10 pixels over 13 steps.
    EXPECT_EQ(r.x_start, 0u);
    EXPECT_EQ(r.x_step, 10u * 256 / 13);
    ExpectWellFormed(a, stream);
  }
}

// At level 0 there is no pooling, and each store holds the resize's rows times ch * w_out bytes.
TEST(IsaGenQ5RoiAlign, LevelZeroAndFirstMarch) {
  Align a;
  a.level = 0;
  OwnedStream stream;
  uint64_t cycles = 0;
  ASSERT_EQ(a.Run(&stream, &cycles), qxrtSuccess);
  std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), a.march());
  EXPECT_TRUE(OpsWith(ops, 38).empty());
  for (const Q5Op& store : OpsWith(ops, 34)) {
    const uint32_t rows = ReadResize(OpsWith(ops, 40).at(0)).d.height;
    EXPECT_EQ(ReadTransfer(store).size, rows * a.ch * a.w_out);
  }
  ExpectWellFormed(a, stream);

  // A wide output block on "Q5 ": no second resize and no compaction.
  Align q5;
  // xe = 4000 widens the sampled span. On Q5, no pass emits op 36, and each op 32 is matched by
  // exactly one op 40.
  q5.is_q5a = 0;
  q5.xb = 5;
  q5.xe = 4000;
  q5.out_valid = {1, 7, 7, 4};
  for (int32_t level : {0, 1, 2, 3}) {
    q5.level = level;
    OwnedStream s;
    ASSERT_EQ(q5.Run(&s, &cycles), qxrtSuccess);
    ops = SplitQ5Ops(s.Words(), q5.march());
    EXPECT_TRUE(OpsWith(ops, 36).empty());
    EXPECT_EQ(OpsWith(ops, 40).size(), OpsWith(ops, 32).size());
    ExpectWellFormed(q5, s);
  }
}

// Two successful ROIs are appended first, so the check below shows the fallback removes only the
// third ROI's words.
TEST(IsaGenQ5RoiAlign, FallbackCutsTheStreamBack) {
  // Two earlier ROIs, then one whose column step wraps (xe - xb) x 64 to a
  // negative value: its sampled columns end left of its first word.
  Align a;
  a.level = 0;
  OwnedStream stream;
  uint64_t cycles = 0;
  ASSERT_EQ(a.Run(&stream, &cycles), qxrtSuccess);
  ASSERT_EQ(a.Run(&stream, &cycles), qxrtSuccess);
  const std::vector<uint64_t> before = stream.Words();
  Align wrapped = a;
  wrapped.xb = 1000;
  // (xe - xb) * 64 = 4294928896, which is -38400 in 32 bits. The negative step puts the last
  // sample left of the strip's start, so the span is not positive.
  wrapped.xe = 1000 + 67108264;
  qxrt_isa_testing::ScopedLogLevel log(1);
  const std::string out =
      vrt_testing::CaptureStdout([&] { EXPECT_EQ(wrapped.Run(&stream, &cycles), 42); });
  EXPECT_NE(out.find("ROI is entirely outside the feature map."), std::string::npos) << out;
  EXPECT_EQ(stream.Words(), before);
}

TEST(IsaGenQ5RoiAlign, RefusalsAndLevels) {
  Align reversed;
  // Sets xe to 5 and then moves xb to 100, so the ROI ends before it starts.
  reversed.xe = -5 + reversed.xb + 10;
  reversed.xb = 100;
  OwnedStream stream;
  uint64_t cycles = 0;
  EXPECT_EQ(reversed.Run(&stream, &cycles), qxrtErrorInvalidRoi);
  EXPECT_EQ(stream.count(), 0u);

  Align minus_one, minus_two;
  minus_two.level = -2;
  OwnedStream a, b;
  ASSERT_EQ(minus_one.Run(&a, &cycles), qxrtSuccess);
  // Every negative level is handled alike, so -2 must give the same words as -1.
  ASSERT_EQ(minus_two.Run(&b, &cycles), qxrtSuccess);
  EXPECT_EQ(a.Words(), b.Words());

  Align twelve;
  twelve.level = 12;
  EXPECT_EQ(twelve.Run(&stream, &cycles), qxrtErrorInvalidRoi);
  Align wide_grid;
  // 7 << 9 = 3584 columns exceeds the 2048-column limit. Level 12 fails the level-11 cap instead.
  wide_grid.level = 9;  // 7 x 512 columns
  EXPECT_EQ(wide_grid.Run(&stream, &cycles), qxrtErrorInvalidRoi);
  EXPECT_EQ(stream.count(), 0u);

  // 0 and -16 fail the positive-stride check. INT32_MAX needs more than 30 fraction bits. Each is
  // reported on stderr.
  for (int32_t stride : {0, -16, INT32_MAX}) {
    Align bad;
    bad.sx = stride;
    enumqxrtError status = qxrtSuccess;
    const std::string err = vrt_testing::CaptureStderr([&] { status = bad.Run(&stream, &cycles); });
    EXPECT_EQ(status, qxrtErrorIllegalCPUOperator) << stride;
    EXPECT_NE(err.find("qxrtErrorIllegalCPUOperator"), std::string::npos);
  }
  Align layout;
  layout.out_layout = 301;
  const std::string err =
      vrt_testing::CaptureStderr([&] { EXPECT_EQ(layout.Run(&stream, &cycles), 25); });
  EXPECT_NE(err.find("qxrtErrorIllegalLayout"), std::string::npos);
  EXPECT_EQ(stream.count(), 0u);
  // A null cycles pointer is a developer error, and nothing is appended.
  uint64_t* no_cycles = nullptr;
  vrt_testing::CaptureStderr(
      [&] { EXPECT_EQ(minus_one.Run(&stream, no_cycles), qxrtErrorForDeveloper); });
  EXPECT_EQ(stream.count(), 0u);
}

// At level 2, 16 channels and w_out = 64, the first pooled block outgrows the strip's window. A
// default ROI appended earlier must stay untouched.
TEST(IsaGenQ5RoiAlign, PoolingCapacityFallback) {
  // Output channels four times the input's: the first pooled block needs
  // more SRAM than the strip's window holds.
  Align a;
  a.level = 2;
  a.out_valid = {1, 16, 64, 16};
  a.w_out = 64;
  a.ch = 16;
  OwnedStream stream;
  uint64_t cycles = 0;
  ASSERT_EQ(Align().Run(&stream, &cycles), qxrtSuccess);
  const std::vector<uint64_t> before = stream.Words();
  enumqxrtError status = qxrtSuccess;
  qxrt_isa_testing::ScopedLogLevel log(1);
  std::string err;
  const std::string out = vrt_testing::CaptureStdout(
      [&] { err = vrt_testing::CaptureStderr([&] { status = a.Run(&stream, &cycles); }); });
  EXPECT_EQ(status, qxrtErrorInvalidRoi);
  EXPECT_EQ(stream.Words(), before);
  EXPECT_NE(out.find("Pooling for roialign output is too big to fit in OPU SRAM. Switch "
                     "roialign to CPU mode."),
            std::string::npos)
      << out;
  // Unlike the other CPU hand-offs, this one goes through QXRT_REPORT, so it appears on stderr.
  EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorInvalidRoi"))) << err;
}

// Host hooks that count and can fail from a chosen call on.
int g_mallocs_left = 0, g_live = 0;
// Once the counter runs out, every allocation fails. Successful allocations and non-null frees
// keep g_live balanced.
void* CountingMalloc(size_t size) {
  if (g_mallocs_left-- <= 0) return nullptr;
  ++g_live;
  return malloc(size);
}
void CountingFree(void* p) {
  if (p != nullptr) --g_live;
  free(p);
}

TEST(IsaGenQ5RoiAlign, RowStartArrayAllocationFailure) {
  qxrt_dyn_array_t stream = {};
  ASSERT_EQ(qxrtInternalDynArrayCreate(&stream, 8, 256), qxrtSuccess);
  qxrt_memory_hook_t hook = {};
  hook.malloc_fn = CountingMalloc;
  hook.free_fn = CountingFree;
  // With no allocations allowed, the row-start array fails. Running again with 1000 allowed must
  // then succeed on the same stream.
  g_mallocs_left = 0;
  g_live = 0;
  ASSERT_EQ(qxrtSetGlobalMemoryHook(&hook), qxrtSuccess);
  uint64_t cycles = 0;
  enumqxrtError status = qxrtSuccess;
  const std::string err =
      vrt_testing::CaptureStderr([&] { status = Align().Run(&stream, &cycles); });
  const uint32_t appended = stream.count;
  g_mallocs_left = 1000;
  const enumqxrtError again = Align().Run(&stream, &cycles);
  // Restores a hook that only frees, before the expectations run and before the stream is
  // destroyed.
  qxrt_memory_hook_t restore = {};
  restore.free_fn = free;
  qxrtSetGlobalMemoryHook(&restore);
  EXPECT_EQ(status, qxrtErrorMemoryAllocationFail);
  EXPECT_NE(err.find("qxrtErrorMemoryAllocationFail"), std::string::npos);
  EXPECT_EQ(appended, 0u);
  EXPECT_EQ(again, qxrtSuccess);
  // 0 means every block allocated through the hook during both runs was freed through it.
  EXPECT_EQ(g_live, 0);  // the row-start array went back through the hooks
  qxrtInternalDynArrayDestroy(&stream);
}

}  // namespace
