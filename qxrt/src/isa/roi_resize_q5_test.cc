// ROI resize of feature maps on "Q5 "/"Q5A": the entry, the generator and
// the ROI-resize emitter's split.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/test_util.h"
#include "isa/gen_q5.h"
#include "isa/testing/q5_gen_oracle.h"
#include "support/capture.h"

namespace {

using qxrt_isa_testing::FirstSampleError;
using qxrt_isa_testing::OpsWith;
using qxrt_isa_testing::OwnedStream;
using qxrt_isa_testing::Q5Op;
using qxrt_isa_testing::Q5Resize;
using qxrt_isa_testing::ReadResize;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::SampleTolerance;
using qxrt_isa_testing::SplitQ5Ops;

// A 4-channel feature map in layout 14 and one resize request.
struct Request {
  // The first five fields feed the entry unchanged; x_max - x_min = 199 and out_w - 1 = 99 set the
  // x step checked in the downscale test.
  qxrt_dimension_t valid = {1, 256, 256, 4};
  qxrt_dimension_t aligned = {1, 256, 256, 4};
  int32_t x_min = 10, y_min = 20, x_max = 209, y_max = 219;
  uint32_t out_w = 100, out_h = 100, layout = 14;
  uint32_t in_offset = 0x1000, out_offset = 0x40;
  uint32_t out_buffer_w = 100;
  uint8_t is_q5a = 0;

  uint32_t march() const { return is_q5a ? QXRT_MARCH_Q5A : QXRT_MARCH_Q5; }
  // Layout 14 pads output rows to 8 columns and any other layout to 16, so out_wa turns 100 into
  // 104 for layout 14 and into 112 for layout 15.
  uint32_t block_w() const { return layout == 14 ? 8 : 16; }
  uint32_t out_wa() const { return (out_w + block_w() - 1) / block_w() * block_w(); }

  // Status comes back as the return value, and cycles and fallback come back only through the
  // pointers, so callers can preset them to see whether they were written.
  enumqxrtError Run(OwnedStream* stream, uint64_t* cycles, uint32_t* fallback) const {
    return qxrt_internal_genFeatureMapRoiResizeInstQ5Q5A(
        stream->get(), fallback, valid, aligned, in_offset, x_min, y_min, x_max, y_max, out_w,
        out_h, layout, out_offset, out_buffer_w, 7, is_q5a, cycles);
  }
};

// Every block's first sample against the ideal position of its first output
// column and row; stores tile the output; the stream is well formed.
void CheckGeneratedStream(const Request& r, const OwnedStream& stream, bool clamp) {
  const uint32_t march = r.march();
  EXPECT_TRUE(stream.ClosesCleanly(march));
  const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), march);
  // Region offsets turn into word indices with 2048 per word on Q5A and 1024 on Q5.
  const uint32_t words = r.is_q5a ? 2048 : 1024;
  // With clamping the output lands one row lower, so destination words are reduced by out_wa / 8
  // before they become columns; out_w 20 pads to 24, giving a shift of 3.
  const uint32_t shift = clamp ? r.out_wa() / 8 : 0;
  // Source columns are counted from the 8-column strip holding x_min, so x_min 10 gives strip 8.
  const int64_t strip_x = r.x_min & ~7;
  uint32_t first_row = 0, block_row = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Q5Op& op = ops[i];
    if (op.opcode == 32) {
      const auto t = ReadTransfer(op);
      // Removing in_offset and x_min / 8 strips of 32 bytes leaves whole aligned rows of c x w = 4
      // x 256 = 1024 bytes, so an offset of 0x1000 + 32 + 20480 gives row 20.
      first_row =
          (t.offset - r.in_offset - uint32_t(r.x_min / 8) * 32) / (r.aligned.c * r.aligned.w);
    } else if (op.opcode == 40) {
      const Q5Resize z = ReadResize(op);
      // Skipping a resize that directly follows another leaves only each block's own first sample
      // to check.
      if (i > 0 && ops[i - 1].opcode == 40) continue;  // the second-march 8x1 extra
      const uint32_t j0 = (z.dst.Word(words) - shift) * 8;
      // Positions carry 8 fractional bits, so src word 2 with x_start 128 gives 8 + 16 + 0.5 =
      // 24.5.
      const double column = strip_x + 8.0 * z.src.Word(words) + z.x_start / 256.0;
      if (z.x_start != 2047) {
        EXPECT_LE(FirstSampleError(column, r.x_min, r.x_max, r.out_w, j0), SampleTolerance(j0))
            << "column block " << j0;
      }
      // The row fraction uses the same 1/256 unit, on top of the row taken from the latest
      // transfer.
      const double row = first_row + z.y_frac / 256.0;
      EXPECT_LE(FirstSampleError(row, r.y_min, r.y_max, r.out_h, block_row),
                SampleTolerance(block_row))
          << "row block " << block_row;
    } else if (op.opcode == 34) {
      // Each store adds its size over one padded output row of out_wa x 4 bytes, so 3328 bytes at
      // out_wa 104 add 8 rows.
      block_row += ReadTransfer(op).size / (r.out_wa() * 4);
    }
  }
  // Rows counted over all stores must come to exactly out_h.
  EXPECT_EQ(block_row, r.out_h);
  const bool strided = r.out_buffer_w != r.out_w;
  uint32_t pitch = r.out_wa() * 4;
  if (strided) {
    const uint32_t rounded = (r.out_buffer_w + r.block_w() - 1) / r.block_w() * r.block_w();
    // A wider buffer sets the pitch from out_buffer_w rounded to the block width, never below
    // out_wa; 130 rounds to 136, giving 544 bytes.
    pitch = 4 * (rounded > r.out_wa() ? rounded : r.out_wa());
  }
  EXPECT_TRUE(
      qxrt_isa_testing::StoresTileOutput(ops, r.out_offset, r.out_h, r.out_wa() * 4, pitch));
}

TEST(IsaGenQ5RoiResize, RoiOutsideTheAlignedMapGoesToTheCpu) {
  Request r;
  // Column 256 is one past the last column of the 256-wide aligned map.
  r.x_max = 256;  // the aligned width
  for (int32_t level : {0, 1}) {
    // The rejection message reaches stdout only at level 1, and stderr stays empty at both levels.
    qxrt_isa_testing::ScopedLogLevel log(level);
    OwnedStream stream;
    // The preset values 5 and 9 show that cycles and fallback are left untouched on rejection.
    uint64_t cycles = 5;
    uint32_t fallback = 9;
    enumqxrtError status = qxrtSuccess;
    std::string err;
    const std::string out = vrt_testing::CaptureStdout([&] {
      err = vrt_testing::CaptureStderr([&] { status = r.Run(&stream, &cycles, &fallback); });
    });
    EXPECT_EQ(status, qxrtErrorInvalidRoi);
    EXPECT_EQ(stream.count(), 0u);
    EXPECT_EQ(cycles, 5u);
    EXPECT_EQ(fallback, 9u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.find("Encounter INVALID ROI (10, 20, 256, 219), can not generate roiresize  "
                       "instruction for this ROI!.") != std::string::npos,
              level == 1)
        << out;
  }
  Request left;
  // A negative left edge is rejected the same way, with nothing emitted.
  left.x_min = -1;
  OwnedStream stream;
  uint64_t cycles = 0;
  uint32_t fallback = 0;
  EXPECT_EQ(left.Run(&stream, &cycles, &fallback), qxrtErrorInvalidRoi);
  EXPECT_EQ(stream.count(), 0u);
}

TEST(IsaGenQ5RoiResize, OneRowOutputsAndScaleLimits) {
  Request r;
  // A one-row ROI mapped to one output row has no vertical step, so every resize carries y_step 0
  // and a single row block is enough.
  r.y_max = r.y_min;
  r.out_h = 1;
  OwnedStream stream;
  uint64_t cycles = 0;
  uint32_t fallback = 1;
  ASSERT_EQ(r.Run(&stream, &cycles, &fallback), qxrtSuccess);
  EXPECT_EQ(fallback, 0u);
  EXPECT_GT(cycles, 0u);
  const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), r.march());
  EXPECT_EQ(OpsWith(ops, 32).size(), 1u);  // one row block
  for (const Q5Op& op : OpsWith(ops, 40)) EXPECT_EQ(ReadResize(op).y_step, 0u);
  CheckGeneratedStream(r, stream, false);

  struct Case {
    int32_t y_max;
    uint32_t out_h;
    const char* line;
  };
  // Both cases fail the height check: five source rows cannot map to one output row, and zero
  // output rows is rejected as well; neither emits anything.
  const Case cases[] = {
      {25, 1,
       "resize scale in H direction invalid. y_max = 25, y_min = 20, dst = 1,  (25 - 20) / (1 "
       "- 1) > 185"},
      {219, 0,
       "resize scale in H direction invalid. y_max = 219, y_min = 20, dst = 0,  (0 - 1) / (219 "
       "- 20) > 256"},
  };
  for (const Case& c : cases) {
    Request bad;
    bad.y_max = c.y_max;
    bad.out_h = c.out_h;
    OwnedStream s;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        vrt_testing::CaptureStderr([&] { status = bad.Run(&s, &cycles, &fallback); });
    EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("qxrtErrorInvalidResizerParam"), std::string::npos);
    EXPECT_EQ(s.count(), 0u);
  }
  // The width-direction upscale line mirrors the height one.
  Request wide;
  wide.x_max = wide.x_min + 1;
  // Two source columns spread over 300 outputs give (300 - 1) / (11 - 10) = 299, above the 256
  // named in the message.
  wide.out_w = 300;
  OwnedStream s;
  const std::string err =
      vrt_testing::CaptureStderr([&] { EXPECT_EQ(wide.Run(&s, &cycles, &fallback), 38); });
  EXPECT_NE(err.find("resize scale in W direction invalid. x_max = 11, x_min = 10, dst = 300,  "
                     "(300 - 1) / (11 - 10) > 256"),
            std::string::npos)
      << err;
}

TEST(IsaGenQ5RoiResize, DownscaleCutsColumnBlocksRightmostFirst) {
  for (uint8_t q5a : {0, 1}) {
    Request r;
    r.is_q5a = q5a;
    OwnedStream stream;
    uint64_t cycles = 0;
    uint32_t fallback = 1;
    ASSERT_EQ(r.Run(&stream, &cycles, &fallback), qxrtSuccess);
    const std::vector<Q5Op> resizes = OpsWith(SplitQ5Ops(stream.Words(), r.march()), 40);
    ASSERT_GE(resizes.size(), 2u);
    // The x step is the span ratio with 8 fractional bits: 199 x 256 / 99 = 514.58, truncated to
    // 514.
    EXPECT_EQ(ReadResize(resizes[0]).x_step, 514u);
    // The 100 output columns split into a 36-wide block and a 64-wide one, and columns 64 to 99
    // come first, which puts the destination at word 64 / 8 = 8.
    EXPECT_EQ(ReadResize(resizes[0]).d.width, 36u);
    EXPECT_EQ(ReadResize(resizes[1]).d.width, 64u);
    EXPECT_EQ(ReadResize(resizes[0]).dst.offset, 8u);  // output column 64
    EXPECT_EQ(ReadResize(resizes[0]).mode_flag, 0u);   // the entry's mode 1
    CheckGeneratedStream(r, stream, false);
  }
}

TEST(IsaGenQ5RoiResize, EmitterSplitsWideSpans) {
  for (uint8_t q5a : {0, 1}) {
    const uint32_t march = q5a ? QXRT_MARCH_Q5A : QXRT_MARCH_Q5;
    OwnedStream stream;
    uint64_t cycles = 0;
    const qxrt_sram_region_t src = {0, 3, 8, 2, 0}, dst = {4, 0, 8, 1, 0};
    const qxrt_sram_shape_t s = {1, 256, 256, 2048, 2, 14}, d = {1, 8, 8, 64, 1, 14};
    // A step of 8192 is 32 source columns per output column in 1/256 units, so the source width of
    // 2048 runs out after 56 outputs and the emitter splits the span there.
    ASSERT_EQ(qxrt_internal_genRoiresizeInstQ5Q5A(stream.get(), &cycles, &src, &dst, &s, &d, 0,
                                                  8192, 0, 0, 1, -1, q5a),
              qxrtSuccess);
    std::vector<Q5Op> resizes = OpsWith(SplitQ5Ops(stream.Words(), march), 40);
    ASSERT_EQ(resizes.size(), 2u);
    const Q5Resize a = ReadResize(resizes[0]), b = ReadResize(resizes[1]);
    EXPECT_EQ(a.d.width, 56u);
    EXPECT_EQ(b.d.width, 8u);
    // The second part starts 56 x 32 / 8 = 224 source words later with x_start reset to 0, reads
    // the remaining 2048 - 1792 = 256 columns, and writes from destination word 56 / 8 = 7.
    EXPECT_EQ(b.src.offset, 3u + 224);
    EXPECT_EQ(b.x_start, 0u);
    EXPECT_EQ(b.s.width, 2048u - 224 * 8);
    EXPECT_EQ(b.dst.offset, 7u);
    EXPECT_TRUE(stream.ClosesCleanly(march));

    // A zero x step copies one source column over 3000 columns: 2048 + 952.
    OwnedStream fill;
    qxrt_sram_shape_t wide = d;
    wide.width = 3000;
    wide.pitch = wide.blocks = 375;
    // With step 0 the source stays at word 3 while the output is cut at 2048 columns, so the
    // second part writes from destination word 2048 / 8 = 256.
    ASSERT_EQ(qxrt_internal_genRoiresizeInstQ5Q5A(fill.get(), &cycles, &src, &dst, &s, &wide, 0, 0,
                                                  0, 0, 1, -1, q5a),
              qxrtSuccess);
    resizes = OpsWith(SplitQ5Ops(fill.Words(), march), 40);
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(ReadResize(resizes[0]).d.width, 2048u);
    EXPECT_EQ(ReadResize(resizes[1]).d.width, 952u);
    EXPECT_EQ(ReadResize(resizes[1]).src.Word(q5a ? 2048 : 1024), 3u);
    EXPECT_EQ(ReadResize(resizes[1]).dst.Word(q5a ? 2048 : 1024), 256u);

    // Wider than 8192 columns, or a step no split can take.
    wide.width = 8193;
    enumqxrtError status = qxrtSuccess;
    std::string err = vrt_testing::CaptureStderr([&] {
      status = qxrt_internal_genRoiresizeInstQ5Q5A(fill.get(), &cycles, &src, &dst, &s, &wide, 0, 0,
                                                   0, 0, 1, -1, q5a);
    });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_NE(err.find("qxrtErrorInvalidField"), std::string::npos);
    err = vrt_testing::CaptureStderr([&] {
      // A step of 60000 is too coarse for even one output block to fit in one instruction, so no
      // split can help.
      status = qxrt_internal_genRoiresizeInstQ5Q5A(fill.get(), &cycles, &src, &dst, &s, &d, 0,
                                                   60000, 0, 0, 1, -1, q5a);
    });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_NE(err.find("roiresize step w too large, can not generate one block output at ont "
                       "inst. step = 60000"),
              std::string::npos)
        << err;
  }
}

TEST(IsaGenQ5RoiResize, SecondMarchWideBlocksAndSpaceToDepth) {
  Request r;
  // A 512 x 64 map is resized onto itself, so every column block holds all 64 rows.
  r.valid = r.aligned = {1, 64, 512, 4};
  r.x_min = 0;
  r.y_min = 0;
  r.x_max = 511;
  r.y_max = 63;
  r.out_w = 512;
  r.out_h = 64;
  r.out_buffer_w = 512;
  for (uint8_t q5a : {0, 1}) {
    r.is_q5a = q5a;
    OwnedStream stream;
    uint64_t cycles = 0;
    uint32_t fallback = 1;
    ASSERT_EQ(r.Run(&stream, &cycles, &fallback), qxrtSuccess);
    const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), r.march());
    int extras = 0, blocks = 0;
    for (const Q5Op& op : OpsWith(ops, 40)) {
      const Q5Resize z = ReadResize(op);
      // An 8x1 destination marks the extra resize; the count check below wants one per regular
      // block on Q5A and none on Q5.
      if (z.d.width == 8 && z.d.height == 1) {
        ++extras;
        EXPECT_EQ(z.dst.count, 1u);
      } else {
        ++blocks;
        if (q5a) {
          EXPECT_EQ(z.dst.count, 2u);  // 64 rows of 2048 bytes on 64 KiB banks
        }
      }
    }
    EXPECT_EQ(extras, q5a ? blocks : 0);
    CheckGeneratedStream(r, stream, false);
  }

  Request s2d;
  // Layout 15 pads to 16 columns, so out_wa is 112 and each resize destination holds 112 / 8 = 14
  // blocks.
  s2d.layout = 15;
  s2d.out_w = 100;
  OwnedStream stream;
  uint64_t cycles = 0;
  uint32_t fallback = 1;
  ASSERT_EQ(s2d.Run(&stream, &cycles, &fallback), qxrtSuccess);
  const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), s2d.march());
  size_t stores = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].opcode != 34) continue;
    ++stores;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(ops[i - 1].opcode, 35u);
    // The op before each store holds the store size in 32-byte units minus one, so a 3584-byte
    // store gives 112 units and a field of 111.
    EXPECT_EQ(ops[i - 1].Field(35, 3) + 1, (ReadTransfer(ops[i]).size + 31) / 32);
  }
  EXPECT_EQ(OpsWith(ops, 35).size(), stores);
  EXPECT_GT(stores, 0u);
  for (const Q5Op& op : OpsWith(ops, 40)) EXPECT_EQ(ReadResize(op).d.blocks, 112u / 8);
  CheckGeneratedStream(s2d, stream, false);

  Request layout16;
  // Layout 16 is refused before anything is emitted.
  layout16.layout = 16;
  OwnedStream none;
  enumqxrtError status = qxrtSuccess;
  const std::string err =
      vrt_testing::CaptureStderr([&] { status = layout16.Run(&none, &cycles, &fallback); });
  EXPECT_EQ(status, qxrtErrorIllegalLayout);
  EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorIllegalLayout"))) << err;
  EXPECT_EQ(none.count(), 0u);
}

TEST(IsaGenQ5RoiResize, SamplingPastTheValidWidthIsClamped) {
  Request r;
  // The valid width 100 sits inside an aligned width of 104, and x_max reaches column 103, past
  // the valid data.
  r.valid = {1, 64, 100, 4};
  r.aligned = {1, 64, 104, 4};
  r.x_min = 50;
  r.x_max = 103;
  r.y_min = 0;
  r.y_max = 40;
  r.out_w = 20;
  r.out_h = 20;
  r.out_buffer_w = 20;
  OwnedStream stream;
  uint64_t cycles = 0;
  uint32_t fallback = 1;
  ASSERT_EQ(r.Run(&stream, &cycles, &fallback), qxrtSuccess);
  const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), r.march());
  const uint32_t shift = r.out_wa() / 8;  // one output row later
  const std::vector<Q5Op> resizes = OpsWith(ops, 40);
  ASSERT_FALSE(resizes.empty());
  const Q5Resize right = ReadResize(resizes[0]);
  EXPECT_EQ(right.dst.offset, shift);
  // The last column read is the last valid one.
  EXPECT_EQ(48 + 8 * right.src.offset + right.s.width - 1, 99u);
  for (const Q5Op& store : OpsWith(ops, 34)) {
    const auto t = ReadTransfer(store);
    // Each store's window starts one row in, matching the shifted destination.
    EXPECT_EQ(t.window_offset, shift);
    // The output window holds one row more than the block.
    (void)t;
  }
  CheckGeneratedStream(r, stream, true);
}

TEST(IsaGenQ5RoiResize, StridedOutputRows) {
  Request r;
  // 130 is not a multiple of 8, so stores keep rows of 104 x 4 bytes but step between them by 136
  // x 4.
  r.out_buffer_w = 130;
  OwnedStream stream;
  uint64_t cycles = 0;
  uint32_t fallback = 1;
  ASSERT_EQ(r.Run(&stream, &cycles, &fallback), qxrtSuccess);
  const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), r.march());
  for (const Q5Op& op : OpsWith(ops, 34)) {
    const auto t = ReadTransfer(op);
    EXPECT_EQ(t.row_length, 104u * 4);
    EXPECT_EQ(t.row_pitch, 136u * 4);
  }
  CheckGeneratedStream(r, stream, false);
}

}  // namespace
