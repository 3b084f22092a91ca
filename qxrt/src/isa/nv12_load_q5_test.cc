// NV12 blocks into SRAM with constant and nearest padding.

#include <gtest/gtest.h>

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
using qxrt_isa_testing::Q5Resize;
using qxrt_isa_testing::Q5Transfer;
using qxrt_isa_testing::ReadResize;
using qxrt_isa_testing::ReadTransfer;
using qxrt_isa_testing::SplitQ5Ops;

// Checks the NV12 block loader by calling qxrt_internal_genLoadNV12WithPadInst on a 100 by 200
// image with stride 208, then reading back pattern loads (32), fetches (33) and resizes (40).
// Block holds one request, with a destination region defaulting to base 0, offset 0, count 4.
// Generate requires success, nonzero cycles and a cleanly closed stream. The refusal cases instead
// call Run directly and capture stderr. Expected values follow the loader's rules: widths round up
// to 16 columns, and a block row spans one word per eight columns.
constexpr uint32_t kStride = 208;

struct Block {
  int32_t height = 100, width = 200;
  int32_t r0, c0, r1, c1;
  int32_t pad_mode = 0;
  qxrt_sram_region_t dst = {0, 0, 8, 4, 0};
  uint8_t is_q5a = 0;

  uint32_t march() const { return is_q5a ? QXRT_MARCH_Q5A : QXRT_MARCH_Q5; }
  enumqxrtError Run(OwnedStream* stream, uint64_t* cycles) const {
    // y_base 3, uv_base 4, pad_base 0 and uv_flag 1 stay the same in every case.
    return qxrt_internal_genLoadNV12WithPadInst(stream->get(), 3, 4, 0, height, width, kStride, r0,
                                                c0, r1, c1, dst, pad_mode, 1, is_q5a, cycles);
  }
};

// The operations of a block that must succeed.
std::vector<Q5Op> Generate(const Block& b) {
  OwnedStream stream;
  uint64_t cycles = 0;
  EXPECT_EQ(b.Run(&stream, &cycles), qxrtSuccess);
  EXPECT_GT(cycles, 0u);
  EXPECT_TRUE(stream.ClosesCleanly(b.march()));
  return SplitQ5Ops(stream.Words(), b.march());
}

std::vector<uint32_t> AsyncOpcodes(const std::vector<Q5Op>& ops) {
  std::vector<uint32_t> out;
  for (const Q5Op& op : ops) out.push_back(op.opcode);
  return out;
}

TEST(IsaGenQ5Nv12Load, InsideAndAboveTheImage) {
  Block inside;
  inside.r0 = 4;
  inside.r1 = 6;
  inside.c0 = 16;
  inside.c1 = 47;
  std::vector<Q5Op> ops = Generate(inside);
  ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{33}));
  Q5Transfer fetch = ReadTransfer(ops[0]);
  EXPECT_EQ(fetch.rows, 4u);  // rows 4 to 7
  EXPECT_EQ(fetch.size, 4u * 32);
  // Rows 4..6 become an even fetch of rows 4..7, and chroma starts at row 4 / 2 = 2.
  EXPECT_EQ(fetch.offset, 16 + 4 * kStride);
  EXPECT_EQ(fetch.uv_offset, 16 + 2 * kStride);

  Block above;
  above.r0 = -3;
  above.r1 = 9;
  above.c0 = 0;
  above.c1 = 31;
  ops = Generate(above);
  // Three rows lie above the image: one pattern load, a fill of 3 rows by 32 columns, then rows
  // 0..9 fetched at word 3 * 4 = 12.
  ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{32, 40, 33}));
  EXPECT_EQ(ReadTransfer(ops[0]).base_reg, 0u);  // the pad pattern
  EXPECT_EQ(ReadTransfer(ops[0]).size, 32u);
  const Q5Resize fill = ReadResize(ops[1]);
  EXPECT_EQ(fill.d.width, 32u);
  EXPECT_EQ(fill.d.height, 3u);
  EXPECT_EQ(fill.dst.offset, 0u);
  EXPECT_EQ(fill.src.base, 38u);
  EXPECT_EQ(fill.x_step, 0u);
  EXPECT_EQ(fill.y_step, 0u);
  EXPECT_EQ(fill.mode_flag, 0u);  // mode 1
  fetch = ReadTransfer(ops[2]);
  EXPECT_EQ(fetch.rows, 10u);
  EXPECT_EQ(fetch.window_offset, 12u);
}

TEST(IsaGenQ5Nv12Load, LeftPaddingPerRow) {
  Block b;
  b.r0 = 0;
  b.r1 = 2;
  b.c0 = -16;
  b.c1 = 31;
  const std::vector<Q5Op> ops = Generate(b);
  // A block row is 48 columns, or 6 words. Each of the three rows emits a pattern load, a
  // 16-column left fill and a 32-column fetch two words further in.
  ASSERT_EQ(ops.size(), 9u);
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(ops[3 * row].opcode, 32u);
    const Q5Resize fill = ReadResize(ops[3 * row + 1]);
    EXPECT_EQ(fill.d.width, 16u);
    EXPECT_EQ(fill.dst.offset, 6u * row);
    const Q5Transfer fetch = ReadTransfer(ops[3 * row + 2]);
    EXPECT_EQ(fetch.width, 32u);
    EXPECT_EQ(fetch.rows, 1u);
    EXPECT_EQ(fetch.window_offset, 6u * row + 2);
    EXPECT_EQ(fetch.offset, uint32_t(row) * kStride);
    EXPECT_EQ(fetch.uv_offset, uint32_t(row / 2) * kStride);
  }
}

TEST(IsaGenQ5Nv12Load, WholeFillsAndNearestRefusals) {
  // One block lies wholly below (rows 100..103) and one wholly right (columns 208..239, past the
  // width rounded to 208). Each becomes one fill of 4 rows by 32 columns.
  for (const auto& rc : {std::vector<int32_t>{100, 0, 103, 31}, {0, 208, 3, 239}}) {
    Block b;
    b.r0 = rc[0];
    b.c0 = rc[1];
    b.r1 = rc[2];
    b.c1 = rc[3];
    const std::vector<Q5Op> ops = Generate(b);
    ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{32, 40}));
    EXPECT_EQ(ReadResize(ops[1]).d.height, 4u);
    EXPECT_EQ(ReadResize(ops[1]).d.width, 32u);
  }
  // Rows below the image are filled with mode 2.
  Block bottom;
  bottom.r0 = 96;
  bottom.r1 = 103;
  bottom.c0 = 0;
  bottom.c1 = 15;
  const std::vector<Q5Op> ops = Generate(bottom);
  // Rows 96..99 are fetched, and rows 100..103 are filled at word 4 * 2 in mode 2, which appears
  // as mode flag 1.
  ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{33, 32, 40}));
  EXPECT_EQ(ReadResize(ops[2]).mode_flag, 1u);
  EXPECT_EQ(ReadResize(ops[2]).dst.offset, 4u * 2);

  Block straddle;
  straddle.pad_mode = 1;
  // In nearest mode, blocks crossing the bottom edge, or the right edge at 208, are refused with a
  // report and no operations.
  straddle.r0 = 95;
  straddle.r1 = 104;
  straddle.c0 = 0;
  straddle.c1 = 15;
  Block right = straddle;
  right.r0 = 0;
  right.r1 = 3;
  right.c0 = 176;
  right.c1 = 215;
  for (const Block& b : {straddle, right}) {
    OwnedStream stream;
    uint64_t cycles = 0;
    enumqxrtError status = qxrtSuccess;
    const std::string err = vrt_testing::CaptureStderr([&] { status = b.Run(&stream, &cycles); });
    EXPECT_EQ(status, qxrtErrorForDeveloper);
    EXPECT_TRUE(qxrt_test::Matches(err, qxrt_test::ReportPattern("qxrtErrorForDeveloper")));
    EXPECT_EQ(stream.count(), 0u);
  }
}

TEST(IsaGenQ5Nv12Load, NearestRightEdgeAndWindowAdvance) {
  Block right;
  right.pad_mode = 1;
  right.r0 = 0;
  right.r1 = 1;
  right.c0 = 208;
  right.c1 = 239;
  std::vector<Q5Op> ops = Generate(right);
  // Columns 208..239 lie wholly right: each row fetches the image's last 16 columns, and the copy
  // reads from scratch word 1.
  ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{33, 40, 33, 40}));
  EXPECT_EQ(ReadTransfer(ops[0]).offset, 192u);  // the width rounded to 208, minus 16
  EXPECT_EQ(ReadTransfer(ops[2]).offset, 192u + kStride);
  const Q5Resize copy = ReadResize(ops[1]);
  EXPECT_EQ(copy.src.base, 38u);
  EXPECT_EQ(copy.src.offset, 1u);
  EXPECT_EQ(copy.x_start, 2047u);
  EXPECT_EQ(copy.mode_flag, 1u);

  // A window at offset 1022: a resize crosses into the next bank, a fetch
  // into the next bank pair.
  Block left;
  left.r0 = 0;
  left.r1 = 1;
  left.c0 = -16;
  left.c1 = 31;
  // Block rows are 6 words long, so the second row's fill at 1022 + 6 lands at offset 4 of bank 1
  // while the base stays 4.
  left.dst = {4, 1022, 8, 2, 0};
  ops = Generate(left);
  const Q5Resize second_row = ReadResize(ops[4]);
  EXPECT_EQ(second_row.dst.base, 4u);
  EXPECT_EQ(second_row.dst.offset, 4u);
  EXPECT_EQ(second_row.dst.bank, 1u);
  Block top = left;
  top.r0 = -1;
  top.r1 = 2;
  top.c0 = 0;
  top.c1 = 47;
  // One pattern row lies above, then rows 0..3 are fetched at word 6, where the fetch window moves
  // from base 4 to base 6.
  ops = Generate(top);
  ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{32, 40, 33}));
  const Q5Transfer fetch = ReadTransfer(ops[2]);
  EXPECT_EQ(fetch.window_base, 6u);
  EXPECT_EQ(fetch.window_offset, 4u);
}

TEST(IsaGenQ5Nv12Load, RefusedModesOddHeightsAndWideFills) {
  for (int32_t mode : {3, -1}) {
    Block b;
    b.r0 = 0;
    b.r1 = 1;
    b.c0 = 0;
    b.c1 = 15;
    b.pad_mode = mode;
    OwnedStream stream;
    uint64_t cycles = 0;
    enumqxrtError status = qxrtSuccess;
    const std::string err = vrt_testing::CaptureStderr([&] { status = b.Run(&stream, &cycles); });
    EXPECT_EQ(status, qxrtErrorFunctionNotImplemented);
    EXPECT_NE(err.find("[QXRT ERROR]"), std::string::npos) << err;
    EXPECT_NE(err.find("roiresize pad mode " + std::to_string(mode) + " unsupported.\n"),
              std::string::npos)
        << err;
    // Unsupported modes are logged without a report, so the error name does not appear.
    EXPECT_EQ(err.find("qxrtErrorFunctionNotImplemented"), std::string::npos);
    EXPECT_EQ(stream.count(), 0u);
  }

  // In both modes, rows 4..6 of a 7-row image fetch 2 rows, then row 6 alone at block row 2, word
  // 2 * 4.
  for (int32_t mode : {0, 1}) {
    Block odd;
    odd.height = 7;
    odd.r0 = 4;
    odd.r1 = 6;
    odd.c0 = 0;
    odd.c1 = 31;
    odd.pad_mode = mode;
    const std::vector<Q5Op> ops = Generate(odd);
    ASSERT_EQ(AsyncOpcodes(ops), (std::vector<uint32_t>{33, 33}));
    EXPECT_EQ(ReadTransfer(ops[0]).rows, 2u);
    EXPECT_EQ(ReadTransfer(ops[0]).offset, 4 * kStride);
    EXPECT_EQ(ReadTransfer(ops[1]).rows, 1u);
    EXPECT_EQ(ReadTransfer(ops[1]).offset, 6 * kStride);
    EXPECT_EQ(ReadTransfer(ops[1]).window_offset, 2u * 4);
  }

  Block wide;
  wide.r0 = 0;
  wide.r1 = 0;
  // A one-row block of 4000 columns lies wholly right of the image. Its fill appears as two
  // resizes of 2048 and 1952 columns, the second one with source offset 0.
  wide.c0 = 208;
  wide.c1 = 208 + 3999;
  const std::vector<Q5Op> ops = Generate(wide);
  const std::vector<Q5Op> fills = OpsWith(ops, 40);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(ReadResize(fills[0]).d.width, 2048u);
  EXPECT_EQ(ReadResize(fills[1]).d.width, 1952u);
  EXPECT_EQ(ReadResize(fills[1]).src.offset, 0u);
}

}  // namespace
