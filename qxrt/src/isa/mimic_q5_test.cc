// The resizer-mimicking generator on "Q5 "/"Q5A".

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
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
using qxrt_isa_testing::Q5Transfer;
using qxrt_isa_testing::ReadResize;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::SampleTolerance;
using qxrt_isa_testing::SplitQ5Ops;

// Drives the resizer-mimicking generator through qxrt_internal_genMimicResizerInstQ5Q5A and checks
// the operations it emits. Mimic holds one request. Its defaults map a 40 by 40 source ROI onto a
// 20 by 20 output, and it derives the expected output row size in bytes. Generate runs a request
// that must succeed, splits the stream into operations and walks fetches (33), resizes (40) and
// stores (34) in stream order. Along the way it tracks the current source row and output row, so
// that each resize's first sample can be compared with the ideal mapping. The refusal tests call
// Run directly and check that nothing was emitted and that the outputs stayed untouched.
struct Mimic {
  int32_t height = 100, width = 200;
  uint32_t stride = 208;
  int32_t x_min = 10, y_min = 20, x_max = 49, y_max = 59;
  uint32_t out_w = 20, out_h = 20, layout = 14, out_offset = 0x80;
  int32_t pad_mode = 0;
  uint32_t out_stride = 20;
  uint8_t is_q5a = 0;

  uint32_t march() const { return is_q5a ? QXRT_MARCH_Q5A : QXRT_MARCH_Q5; }
  uint32_t block_w() const { return layout == 14 ? 8 : 16; }
  // Output width rounded up to whole blocks: in layout 14, 20 columns become 24.
  uint32_t out_wa() const { return (out_w + block_w() - 1) / block_w() * block_w(); }
  // Four bytes per column. When the stride equals the width, the rounded width is used. Otherwise
  // the stride is rounded to a block, but never below the rounded width: out_stride 40 in layout
  // 14 gives 4 * max(40, 24) = 160.
  uint32_t row_pitch() const {
    if (out_stride == out_w) return out_wa() * 4;
    const uint32_t rounded = (out_stride + block_w() - 1) / block_w() * block_w();
    return 4 * (rounded > out_wa() ? rounded : out_wa());
  }
  enumqxrtError Run(OwnedStream* stream, uint64_t* cycles, uint32_t* unsupported) const {
    return qxrt_internal_genMimicResizerInstQ5Q5A(
        stream->get(), unsupported, height, width, stride, x_min, y_min, x_max, y_max, out_w, out_h,
        layout, out_offset, pad_mode, 1, out_stride, is_q5a, cycles);
  }
};

// Runs a request that must succeed; checks the stream's form, the stores'
// tiling and, for single-fetch strips, every block's first sample.
std::vector<Q5Op> Generate(const Mimic& m, bool geometry = true) {
  OwnedStream stream;
  uint64_t cycles = 0;
  // Preset to a nonzero value, so the check below proves that the generator cleared it.
  uint32_t unsupported = 7;
  EXPECT_EQ(m.Run(&stream, &cycles, &unsupported), qxrtSuccess);
  EXPECT_EQ(unsupported, 0u);
  EXPECT_GT(cycles, 0u);
  EXPECT_TRUE(stream.ClosesCleanly(m.march()));
  const std::vector<Q5Op> ops = SplitQ5Ops(stream.Words(), m.march());
  // Outputs of 4080 columns or more are stored in pieces, which this tiling check does not model.
  if (m.out_w < 4080) {
    EXPECT_TRUE(qxrt_isa_testing::StoresTileOutput(ops, m.out_offset, m.out_h, m.out_wa() * 4,
                                                   m.row_pitch()));
  }
  if (!geometry) return ops;
  const uint32_t words = m.is_q5a ? 2048 : 1024;
  // Source columns are measured from x_min rounded down to 16: 10 gives 0, and 150 gives 144.
  const int64_t xa0 = m.x_min & ~15;
  int64_t r0 = 0;
  uint32_t block_row = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].opcode == 33) {
      // Image row of the fetch's first row: the byte offset minus the start column, divided by the
      // stride. An offset of 4160 with stride 208 gives row 20.
      r0 = (int64_t(ReadTransfer(ops[i]).offset) - xa0) / m.stride;
    } else if (ops[i].opcode == 40) {
      if (i > 0 && ops[i - 1].opcode == 40) continue;  // the second-march 8x1 extra
      const Q5Resize z = ReadResize(ops[i]);
      // Modulo the source pitch, this word index is a word column of eight pixels. Divided by the
      // pitch, it is a loaded row.
      const uint32_t w = z.src.Word(words);
      const uint32_t j0 = z.dst.Word(words) * 8;
      // x_start is in 1/256 of a column. In the default case, word 1 with x_start 512 puts the
      // first sample at 0 + 8 + 2 = 10, which is x_min.
      const double column = xa0 + 8.0 * (w % z.s.pitch) + z.x_start / 256.0;
      EXPECT_LE(FirstSampleError(column, m.x_min, m.x_max, m.out_w, j0), SampleTolerance(j0))
          << "column block " << j0;
      // Rows count from the latest fetch's first image row, plus y_frac in 1/256 of a row.
      const double row = r0 + w / z.s.pitch + z.y_frac / 256.0;
      EXPECT_LE(FirstSampleError(row, m.y_min, m.y_max, m.out_h, block_row),
                SampleTolerance(block_row))
          << "row block " << block_row;
    } else if (ops[i].opcode == 34) {
      // Each store covers size / (out_wa * 4) output rows, so block_row is the first output row of
      // the next resize. For example, 1920 bytes at 96 bytes per row is 20 rows.
      block_row += ReadTransfer(ops[i]).size / (m.out_wa() * 4);
    }
  }
  // The stored rows must add up to the output height.
  EXPECT_EQ(block_row, m.out_h);
  return ops;
}

// Opcodes in stream order, for comparing whole sequences.
std::vector<uint32_t> AsyncOpcodes(const std::vector<Q5Op>& ops) {
  std::vector<uint32_t> out;
  for (const Q5Op& op : ops) out.push_back(op.opcode);
  return out;
}

TEST(IsaGenQ5Mimic, SmallRoiOneBlock) {
  const Mimic m;
  const std::vector<Q5Op> ops = Generate(m);
  // The whole ROI fits in one fetch, one resize and one store.
  ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{33, 40, 34}));
  const Q5Transfer fetch = ReadTransfer(ops[0]);
  // Image rows 20 to 59. The offset 4160 is row 20 times stride 208, at column 0.
  EXPECT_EQ(fetch.rows, 40u);
  EXPECT_EQ(fetch.width, 64u);
  EXPECT_EQ(fetch.offset, 4160u);
  EXPECT_EQ(fetch.window_base, 0u);
  EXPECT_EQ(fetch.window_offset, 0u);
  const Q5Resize r = ReadResize(ops[1]);
  EXPECT_EQ(r.x_step, 525u);
  EXPECT_EQ(r.y_step, 525u);
  EXPECT_EQ(r.src.base, 0u);
  // Source word 1 plus x_start 512 (two columns) puts the first sample at column 10.
  EXPECT_EQ(r.src.offset, 1u);
  EXPECT_EQ(r.src.count, 1u);
  EXPECT_EQ(r.s.groups, 1u);
  EXPECT_EQ(r.s.pitch, 8u);
  EXPECT_EQ(r.s.blocks, 8u);
  EXPECT_EQ(r.s.width, 42u);
  EXPECT_EQ(r.s.height, 40u);
  EXPECT_EQ(r.dst.base, 2u);
  EXPECT_EQ(r.dst.offset, 0u);
  EXPECT_EQ(r.d.pitch, 3u);
  EXPECT_EQ(r.d.blocks, 3u);
  EXPECT_EQ(r.d.width, 20u);
  EXPECT_EQ(r.d.height, 20u);
  EXPECT_EQ(r.x_start, 512u);
  EXPECT_EQ(r.mode_flag, 0u);  // resize mode 1
  const Q5Transfer store = ReadTransfer(ops[2]);
  // 20 rows of 24 padded columns at four bytes each.
  EXPECT_EQ(store.size, 1920u);
  EXPECT_EQ(store.base_reg, 1u);
  EXPECT_EQ(store.offset, 0x80u);
  EXPECT_EQ(store.row_length, 0u);
}

TEST(IsaGenQ5Mimic, OutputStrideAndSpaceToDepth) {
  Mimic strided;
  strided.out_stride = 40;
  std::vector<Q5Op> ops = Generate(strided);
  Q5Transfer store = ReadTransfer(OpsWith(ops, 34).at(0));
  // Each row holds 24 padded columns (96 bytes), while rows sit 40 columns (160 bytes) apart.
  EXPECT_EQ(store.row_length, 96u);
  EXPECT_EQ(store.row_pitch, 160u);

  Mimic s2d;
  s2d.layout = 15;
  ops = Generate(s2d);
  // Layout 15 rounds to 16-column blocks (32 columns) and puts an operation 35 between the resize
  // and the store. Field 3 of that operation holds one less than the checked value.
  ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{33, 40, 35, 34}));
  EXPECT_EQ(ReadResize(ops[1]).d.pitch, 4u);
  EXPECT_EQ(ops[2].Field(35, 3) + 1, 80u);
  // 20 rows of 32 columns at four bytes each.
  EXPECT_EQ(ReadTransfer(ops[3]).size, 2560u);
}

TEST(IsaGenQ5Mimic, BlockRightOfTheImageReadsTheLastWord) {
  for (int32_t mode : {0, 1}) {
    Mimic m;
    // Columns 150 to 250 run past the last image column, 199.
    m.x_min = 150;
    m.x_max = 250;
    m.y_min = 0;
    m.y_max = 99;
    m.out_w = 100;
    m.out_h = 100;
    m.out_stride = 100;
    m.pad_mode = mode;
    const std::vector<Q5Op> ops = Generate(m, false);
    const Q5Resize right = ReadResize(OpsWith(ops, 40).at(0));
    // The source word holds columns 192 to 199, the image's last. The source width and the mode
    // flag follow the pad mode.
    EXPECT_EQ(144 + 8 * (right.src.offset % right.s.pitch), 192u);  // the word of column 199
    EXPECT_EQ(right.x_start, 2047u);
    EXPECT_EQ(right.s.width, mode == 0 ? 1u : 8u);
    EXPECT_EQ(right.mode_flag, mode == 0 ? 0u : 1u);
  }
}

TEST(IsaGenQ5Mimic, WideOutputsArePieces) {
  Mimic m;
  m.height = 4;
  m.width = 5008;
  m.stride = 5008;
  m.x_min = 0;
  m.x_max = 4999;
  m.y_min = 0;
  m.y_max = 3;
  m.out_w = 5000;
  m.out_h = 4;
  m.out_stride = 5000;
  const std::vector<Q5Op> ops = Generate(m, false);
  std::vector<uint32_t> first_offsets;
  for (const Q5Op& op : OpsWith(ops, 34)) first_offsets.push_back(ReadTransfer(op).offset);
  ASSERT_FALSE(first_offsets.empty());
  EXPECT_EQ(first_offsets.front(), m.out_offset);
  // The second piece starts 4080 columns, or 16320 bytes, to the right of the first.
  EXPECT_NE(std::find(first_offsets.begin(), first_offsets.end(), m.out_offset + 16320),
            first_offsets.end());
  // Both pieces' rows lie side by side in the full output rows.
  for (const Q5Op& op : OpsWith(ops, 34)) {
    const Q5Transfer t = ReadTransfer(op);
    EXPECT_EQ(t.row_pitch, 5000u * 4);
    EXPECT_TRUE(t.row_length == 4080u * 4 || t.row_length == 920u * 4) << t.row_length;
  }

  // Each pair is an output width and a source stride. Each one breaks exactly one of the
  // nearest-padding limits checked below.
  for (const auto& limits : {std::pair<uint32_t, uint32_t>{8193, 208}, {100, 4097}}) {
    Mimic nearest;
    nearest.pad_mode = 1;
    nearest.out_w = limits.first;
    nearest.out_stride = limits.first;
    nearest.stride = limits.second;
    OwnedStream stream;
    uint64_t cycles = 0;
    uint32_t unsupported = 5;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        vrt_testing::CaptureStderr([&] { status = nearest.Run(&stream, &cycles, &unsupported); });
    EXPECT_EQ(status, qxrtErrorInvalidResizerParam);
    EXPECT_EQ(stream.count(), 0u);
    EXPECT_EQ(unsupported, 5u);
    EXPECT_NE(err.find(limits.first > 8192
                           ? "dest w can not exceed 8192 when using pad nearest.\n"
                           : "image h stride can not exceed 4096 when using pad nearest.\n"),
              std::string::npos)
        << err;
  }
}

TEST(IsaGenQ5Mimic, NarrowOddAndSecondMarchBlocks) {
  Mimic column;
  // A single-column ROI mapped onto a single output column.
  column.x_max = column.x_min;
  column.out_w = 1;
  column.out_stride = 1;
  std::vector<Q5Op> ops = Generate(column);
  ASSERT_EQ(OpsWith(ops, 40).size(), 1u);
  EXPECT_EQ(ReadResize(OpsWith(ops, 40)[0]).x_step, 0u);

  Mimic odd;
  // An ROI starting on odd row 21 makes the fetch begin at row 20. The resize then skips one
  // loaded row, one pitch of 8 words, hence source offset 8 + 1.
  odd.y_min = 21;
  odd.y_max = 60;
  ops = Generate(odd);
  EXPECT_EQ(ReadTransfer(OpsWith(ops, 33).at(0)).offset, 20u * 208);
  const Q5Resize r = ReadResize(OpsWith(ops, 40).at(0));
  EXPECT_EQ(r.src.offset, 8u + 1);  // one loaded row skipped
  EXPECT_EQ(r.s.height, ReadTransfer(OpsWith(ops, 33).at(0)).rows - 1);

  Mimic wide;
  // On Q5A each full resize block is paired with an 8x1 single-count extra. Generate skips that
  // extra when two resizes are adjacent.
  wide.is_q5a = 1;
  wide.height = 200;
  wide.width = 1024;
  wide.stride = 1024;
  wide.x_min = 0;
  wide.x_max = 1023;
  wide.y_min = 0;
  wide.y_max = 199;
  wide.out_w = 1024;
  wide.out_h = 64;
  wide.out_stride = 1024;
  ops = Generate(wide);
  int extras = 0, blocks = 0;
  for (const Q5Op& op : OpsWith(ops, 40)) {
    const Q5Resize z = ReadResize(op);
    if (z.d.width == 8 && z.d.height == 1 && z.dst.count == 1) {
      ++extras;
    } else {
      ++blocks;
      EXPECT_GT(z.dst.count, 1u);
    }
  }
  EXPECT_EQ(extras, blocks);
}

TEST(IsaGenQ5Mimic, WideImagesLoadPerColumnBlock) {
  Mimic m;
  m.height = 8;
  m.width = 4100;
  m.stride = 4112;
  m.x_min = 0;
  m.x_max = 4099;
  m.y_min = 0;
  m.y_max = 7;
  m.out_w = 2050;
  m.out_h = 4;
  m.out_stride = 2050;
  const std::vector<Q5Op> ops = Generate(m, false);
  // One load per column block: the first operation of the stream is the
  // rightmost block's, ending at column 4111.
  const std::vector<Q5Op> fetches = OpsWith(ops, 33);
  ASSERT_GE(fetches.size(), 2u);
  const Q5Transfer right = ReadTransfer(fetches[0]);
  EXPECT_EQ(right.offset % m.stride + right.width, 4112u);
  // A stride above 4095 fetches row by row: eight rows per column block.
  EXPECT_EQ(fetches.size(), 8 * OpsWith(ops, 40).size());
}

TEST(IsaGenQ5Mimic, RefusalsWithoutReports) {
  Mimic outside;
  outside.x_min = 300;
  outside.x_max = 400;
  Mimic layout;
  layout.layout = 16;
  // An ROI right of the image and layout 16 are refused silently: no stderr, no operations, and
  // cycles and unsupported keep their preset values.
  for (const Mimic& m : {outside, layout}) {
    OwnedStream stream;
    uint64_t cycles = 3;
    uint32_t unsupported = 5;
    enumqxrtError status = qxrtSuccess;
    const std::string err =
        vrt_testing::CaptureStderr([&] { status = m.Run(&stream, &cycles, &unsupported); });
    EXPECT_EQ(status, m.layout == 16 ? qxrtErrorIllegalLayout : qxrtErrorInvalidRoi);
    EXPECT_EQ(err, "");
    EXPECT_EQ(stream.count(), 0u);
    EXPECT_EQ(cycles, 3u);
    EXPECT_EQ(unsupported, 5u);
  }
}

}  // namespace
