/*
 * Checks the layout table and the lookups built on it. Each of the 301 rows is compared field by
 * field with layout_oracle::ParseRow, and the per-order counts, struct field offsets and S2D block
 * widths are pinned. Further tests cover name lookup and dimension alignment with its error text.
 * BlockedOffset is checked on worked addressing examples that agree with the oracle's Offset. The
 * variant and S2D partner lookups follow, with stderr captured to count error reports.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "layout/layout.h"
#include "layout/layout_oracle_test.h"
#include "layout/layout_test_util.h"
#include "support/capture.h"

namespace {

using layout_test::Reports;
using vrt_testing::CaptureStderr;

// Casts a table index to the layout enum.
qxrt_layout_type_t L(int i) { return static_cast<qxrt_layout_type_t>(i); }

TEST(LayoutTable, EveryRowMatchesTheNameRule) {
  std::map<uint32_t, int> per_order;
  for (int i = 0; i < 301; ++i) {
    const layout_oracle::Row want = layout_oracle::ParseRow(i);
    const qxrt_layout_info_t* row = nullptr;
    ASSERT_EQ(qxrtInternalGetLayoutInfo(&row, L(i)), qxrtSuccess);
    SCOPED_TRACE(layout_oracle::kNames[i]);
    EXPECT_EQ(row->layout, uint32_t(i));
    EXPECT_EQ(row->order, want.order);
    EXPECT_EQ(row->block_n, want.block[0]);
    EXPECT_EQ(row->block_h, want.block[1]);
    EXPECT_EQ(row->block_w, want.block[2]);
    EXPECT_EQ(row->block_c, want.block[3]);
    EXPECT_EQ(row->s2d_factor, want.s2d_factor);
    EXPECT_EQ(row->s2d_merged, want.s2d_merged);
    EXPECT_EQ(row->pe_count, want.pe_count);
    EXPECT_EQ(row->pe_dim, want.pe_dim);
    EXPECT_EQ(row->zigzag_dim, want.zigzag_dim);
    EXPECT_EQ(row->zigzag_by_dim, want.zigzag_by_dim);
    // reserved must be zero in every row.
    EXPECT_EQ(row->reserved, 0);
    EXPECT_STREQ(row->name, layout_oracle::kNames[i]);
    ++per_order[row->order];
  }
  // The counts sum to 301, so every row has exactly one of the ten orders.
  const std::map<uint32_t, int> counts = {{0, 48}, {1, 135}, {2, 36}, {3, 40}, {4, 4},
                                          {5, 6},  {6, 14},  {7, 5},  {8, 6},  {9, 7}};
  EXPECT_EQ(per_order, counts);
  const qxrt_layout_info_t* row = nullptr;
  // LAYOUT_NUM, one past the last row, has no row.
  EXPECT_EQ(qxrtInternalGetLayoutInfo(&row, LAYOUT_NUM), qxrtErrorIllegalLayout);
}

TEST(LayoutTable, FieldOrderOfARow) {
  // Pins the byte offsets of these fields within the struct.
  static_assert(offsetof(qxrt_layout_info_t, pe_count) == 32, "");
  static_assert(offsetof(qxrt_layout_info_t, pe_dim) == 36, "");
  static_assert(offsetof(qxrt_layout_info_t, reserved) == 39, "");
  static_assert(offsetof(qxrt_layout_info_t, name) == 40, "");
  // The S2D rows keep their named block width, which instruction generation reads.
  EXPECT_EQ(qxrt_layout_table[NHCW_8W4C_S2D].block_w, 8u);
  // The non-S2D partner stores the same 8; the doubling to 16 lives only in s2d_factor.
  EXPECT_EQ(qxrt_layout_table[NHCW_8W4C].block_w, 8u);
  EXPECT_EQ(qxrt_layout_table[NHCW_16W16C].block_c, 16u);
}

TEST(LayoutName, KnownValuesAndFailures) {
  const char* name = nullptr;
  EXPECT_EQ(qxrtGetLayoutName(&name, NHWC_NATIVE), qxrtSuccess);
  EXPECT_STREQ(name, "NHWC_NATIVE");
  // 300 is the last row.
  EXPECT_EQ(qxrtGetLayoutName(&name, L(300)), qxrtSuccess);
  EXPECT_STREQ(name, "WHNC_2H8W8C");
  // Unlike qxrtInternalGetLayoutInfo, the name lookup accepts LAYOUT_NUM and names it.
  EXPECT_EQ(qxrtGetLayoutName(&name, LAYOUT_NUM), qxrtSuccess);
  EXPECT_STREQ(name, "LAYOUT_NUM");
  name = nullptr;
  std::string err =
      CaptureStderr([&] { EXPECT_EQ(qxrtGetLayoutName(&name, L(302)), qxrtErrorIllegalLayout); });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalLayout"), 1);
  // On failure the out pointer is left as it was.
  EXPECT_EQ(name, nullptr);
  err =
      CaptureStderr([&] { EXPECT_EQ(qxrtGetLayoutName(nullptr, L(3)), qxrtErrorMemoryOverflow); });
  EXPECT_EQ(Reports(err, "qxrtErrorMemoryOverflow"), 1);
}

TEST(LayoutAlignment, EffectiveBlocks) {
  // Alignment uses effective blocks: 4W4C_2PEC needs C to be a multiple of 4*2 = 8, so C 8 passes
  // and C 4 fails.
  EXPECT_EQ(check_dim_alignment(NHWC_4W4C_2PEC, {1, 1, 4, 8}), qxrtSuccess);
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(check_dim_alignment(NHWC_4W4C_2PEC, {1, 1, 4, 4}), qxrtErrorIllegalLayout);
  });
  EXPECT_NE(err.find("[QXRT ERROR] (LINE "), std::string::npos) << err;
  EXPECT_NE(err.find(" in check_dim_alignment from file="), std::string::npos) << err;
  // The message prints the dims and then the effective block, each as N, H, W and C joined by X.
  EXPECT_NE(err.find("1X1X4X4 must be divided with no remainder by 1X1X4X8 on each dimension\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalLayout"), 1);

  CaptureStderr([&] {
    // Space-to-depth doubles the width block to 16, so width 8 fails and width 16 passes.
    EXPECT_EQ(check_dim_alignment(NHCW_8W4C_S2D, {1, 1, 8, 4}), qxrtErrorIllegalLayout);
  });
  EXPECT_EQ(check_dim_alignment(NHCW_8W4C_S2D, {1, 1, 16, 4}), qxrtSuccess);
  // All-zero extents divide evenly by any block.
  EXPECT_EQ(check_dim_alignment(NHCW_4H4W8C_4PEN, {0, 0, 0, 0}), qxrtSuccess);
  err = CaptureStderr([&] {
    EXPECT_EQ(check_dim_alignment(LAYOUT_NUM, {1, 1, 1, 1}), qxrtErrorIllegalLayout);
  });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalLayout"), 1);
  // Remainders are taken as unsigned: -8 is 2^32 - 8, a multiple of 8.
  EXPECT_EQ(check_dim_alignment(NHWC_4W4C_2PEC, {1, 1, 4, -8}), qxrtSuccess);
}

TEST(LayoutAddressing, WorkedExamples) {
  using qxrt_layout::BlockedOffset;
  using qxrt_layout::GeometryOf;
  using qxrt_layout::S2dColumn;
  {
    const qxrt_dims_t d{4, 2, 1, 32};
    const int64_t x[4] = {2, 1, 0, 5};
    // N block 2 with 2 PEs: n 2 is block 1, so PE 1 and grid 0; h 1 gives pos 1; offset
    // ((1*2+1)*2)*32 + 5 = 197.
    EXPECT_EQ(BlockedOffset(GeometryOf(qxrt_layout_table[NCHW_2N32C_2PEN], 1), d, x), 197);
  }
  {
    const qxrt_layout_info_t& row = qxrt_layout_table[NHCW_8W4C_S2D];
    const qxrt_dims_t d{1, 1, 16, 4};
    const int64_t want[4] = {0, 32, 4, 36};
    for (int w = 0; w < 4; ++w) {
      // S2dColumn maps natural column w to its stored column in the group; with 4 channels each
      // offset is 4 times the stored column.
      const int64_t x[4] = {0, 0, S2dColumn(row, w), 0};
      EXPECT_EQ(BlockedOffset(GeometryOf(row, 1), d, x), want[w]) << w;
    }
  }
  {
    // The zigzag mirrors h in odd columns (done by the callers of BlockedOffset).
    const qxrt_dims_t d{8, 3, 2, 8};
    const int64_t e[4] = {8, 3, 2, 8};
    const layout_oracle::Row row = layout_oracle::ParseRow(NCWH_ZHW_8N8C);
    const int64_t hw[6][2] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    // In NCWH order each (w, h) pair is one 64-element block at pos w*3 + h after mirroring; (0,1)
    // mirrors to h 2, pos 5, offset 320.
    const int64_t want[6] = {0, 64, 128, 320, 256, 192};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(layout_oracle::Offset(row, e, 0, hw[i][0], hw[i][1], 0), want[i]);
      // Mirrors h across extent 3 in odd columns before calling BlockedOffset.
      const int64_t h = hw[i][1] % 2 ? 2 - hw[i][0] : hw[i][0];
      const int64_t x[4] = {0, h, hw[i][1], 0};
      EXPECT_EQ(BlockedOffset(GeometryOf(qxrt_layout_table[NCWH_ZHW_8N8C], 1), d, x), want[i]);
    }
  }
  {
    // The oracle reproduces the first two examples too.
    const int64_t e1[4] = {4, 2, 1, 32};
    EXPECT_EQ(layout_oracle::Offset(layout_oracle::ParseRow(NCHW_2N32C_2PEN), e1, 2, 1, 0, 5), 197);
    const int64_t e2[4] = {1, 1, 16, 4};
    // Natural column 3 is stored as column 9, times 4 channels = 36.
    EXPECT_EQ(layout_oracle::Offset(layout_oracle::ParseRow(NHCW_8W4C_S2D), e2, 0, 0, 3, 0), 36);
  }
}

TEST(LayoutAddressing, SixteenAndThirtyTwoWideRowsAgree) {
  // Width 64 spans two 32-wide blocks; since the 16W2C row stores width block 32 (see ParseRow),
  // both rows must address every element alike.
  const qxrt_dims_t d{2, 2, 64, 4};
  for (int w = 0; w < 64; ++w) {
    for (int c = 0; c < 4; ++c) {
      const int64_t x[4] = {1, 1, w, c};
      EXPECT_EQ(qxrt_layout::BlockedOffset(
                    qxrt_layout::GeometryOf(qxrt_layout_table[NHWC_16W2C], 4), d, x),
                qxrt_layout::BlockedOffset(
                    qxrt_layout::GeometryOf(qxrt_layout_table[NHWC_32W2C], 4), d, x));
    }
  }
}

TEST(LayoutVariants, Lookups) {
  // With its width block stored as 32, factor 1 on W lands on the 32-wide row.
  EXPECT_EQ(qxrtInternalGetLayoutVariantByBlockDimFactor(NHWC_16W2C, 2, 1), NHWC_32W2C);
  std::string err;
  err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalGetLayoutVariant(NHCW_4H4W8C_2PEN, 0, false), NHWC_NATIVE); });
  EXPECT_NE(err.find("no variant for 0 PE (change_block=false) for NHCW_4H4W8C_2PEN\n"),
            std::string::npos)
      << err;

  qxrt_layout_type_t partner = NHWC_NATIVE;
  // The S2D partner lookup works in both directions.
  EXPECT_EQ(qxrtInternalGetS2dPartnerLayout(&partner, NHCW_8W4C_S2D), qxrtSuccess);
  EXPECT_EQ(partner, NHCW_8W4C);
  EXPECT_EQ(qxrtInternalGetS2dPartnerLayout(&partner, NHCW_16W16C), qxrtSuccess);
  EXPECT_EQ(partner, NHCW_16W16C_S2D);
  err = CaptureStderr([&] {
    // A layout with no partner fails without printing anything.
    EXPECT_EQ(qxrtInternalGetS2dPartnerLayout(&partner, NCHW_2N32C), qxrtErrorIllegalLayout);
  });
  EXPECT_EQ(err, "");

  err = CaptureStderr([&] {
    // Factor 0 is reported first as an invalid argument and then as missing, and the result is
    // NHWC_NATIVE.
    EXPECT_EQ(qxrtInternalGetLayoutVariantByBlockDimFactor(NHCW_32C, 3, 0), NHWC_NATIVE);
  });
  const size_t invalid = err.find("invalid argument: layout=NHCW_32C, dim_index=3, factor=0\n");
  const size_t none = err.find("no variant for dim_index=3, factor=0 for NHCW_32C\n");
  EXPECT_NE(invalid, std::string::npos) << err;
  EXPECT_NE(none, std::string::npos) << err;
  EXPECT_LT(invalid, none);

  // Processing-element variants, with and without a change of block.
  EXPECT_EQ(qxrtInternalGetLayoutVariant(NHCW_4H4W8C, 4, false), NHCW_4H4W8C_4PEN);
  // Asking for the count the layout already has returns it unchanged.
  EXPECT_EQ(qxrtInternalGetLayoutVariant(NHCW_4H4W8C_4PEN, 4, true), NHCW_4H4W8C_4PEN);
  // With change_block the N block is divided by the PE count, so the effective N block stays 8: 8N
  // becomes 4N with 2 PEs, and 1 PE goes back to 8N.
  EXPECT_EQ(qxrtInternalGetLayoutVariant(NCWH_ZHW_8N8C, 2, true), NCWH_ZHW_4N8C_2PEN);
  EXPECT_EQ(qxrtInternalGetLayoutVariant(NCWH_ZHW_4N8C_2PEN, 1, true), NCWH_ZHW_8N8C);
  // Moves the PE split to W and keeps its count.
  EXPECT_EQ(qxrtInternalGetLayoutVariantByPeDim(NHCW_4H4W8C_2PEN, 2), NHCW_4H4W8C_2PEW);
  // A layout with no PE split comes back unchanged.
  EXPECT_EQ(qxrtInternalGetLayoutVariantByPeDim(NHCW_32C, 2), NHCW_32C);
  // A missing variant comes back as LAYOUT_NUM.
  EXPECT_EQ(qxrtInternalGetLayoutVariantByPeDim(NCHW_2N32C_2PEN, 1), LAYOUT_NUM);
  // Factor 2 on C divides the 16-channel block down to 8.
  EXPECT_EQ(qxrtInternalGetLayoutVariantByBlockDimFactor(NHCW_16C, 3, 2), NHCW_8C);
  err = CaptureStderr(
      [&] { EXPECT_EQ(qxrtInternalGetLayoutVariantByPeDim(LAYOUT_NUM, 1), LAYOUT_NUM); });
  EXPECT_EQ(Reports(err, "qxrtErrorIllegalLayout"), 1);
}

}  // namespace
