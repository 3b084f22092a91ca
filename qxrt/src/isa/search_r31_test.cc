#include <gtest/gtest.h>

#include "isa/gen_r31.h"
#include "isa/testing/r31_groups.h"

namespace {

using qxrt_isa_testing::ConfigureMarch;

class IsaGenR31Search : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ConfigureMarch(QXRT_MARCH_R31), qxrtSuccess); }
};

TEST_F(IsaGenR31Search, ResizeSearchTakesTheWholeHeightWhenItFits) {
  uint32_t footprint = 99;
  EXPECT_EQ(
      qxrtInternalSearchResizeRowsPerBlock(&footprint, 87871, 224, 224, 300, 416, 4, 0, 768, 2),
      224u);
  EXPECT_EQ(footprint, 64u);
  // The footprint pointer may be null.
  EXPECT_EQ(qxrtInternalSearchResizeRowsPerBlock(nullptr, 87871, 224, 224, 300, 416, 4, 0, 768, 2),
            224u);
}

TEST_F(IsaGenR31Search, ResizeSearchFindsTheLargestFittingBlock) {
  // A tall output: every block must keep in + out within the budget.
  uint32_t footprint = 0;
  const uint32_t rows =
      qxrtInternalSearchResizeRowsPerBlock(&footprint, 65536, 4000, 1024, 4000, 1024, 4, 0, 768, 2);
  ASSERT_GT(rows, 0u);
  EXPECT_EQ(rows % 2, 0u);
  auto cost = [](uint64_t bytes) { return (bytes + 262143) / 262144 * 32; };
  // Input rows: (rows - 1) + 4 rounded up to even.
  const uint64_t in = cost(1024ull * 4 * (rows + 4));
  const uint64_t out = cost(uint64_t{rows} * 1024 * 4);
  EXPECT_LE(in + out, 768u);
  const uint64_t in_next = cost(1024ull * 4 * (rows + 6));
  const uint64_t out_next = cost(uint64_t{rows + 2} * 1024 * 4);
  EXPECT_GT(in_next + out_next, 768u);
  EXPECT_EQ(footprint, in);
}

TEST_F(IsaGenR31Search, ResizeSearchGivesZeroWhenNothingFits) {
  uint32_t footprint = 99;
  // Even two rows of this width cost more than 4096 units on the output side.
  EXPECT_EQ(qxrtInternalSearchResizeRowsPerBlock(&footprint, 65536, 100, 0x40000000, 100, 16, 4, 0,
                                                 0xFFFFFFFF, 2),
            0u);
  EXPECT_EQ(qxrtInternalSearchResizeRowsPerBlock(&footprint, 65536, 0, 16, 100, 16, 4, 0, 768, 2),
            0u);
  EXPECT_EQ(footprint, 0u);
  // The input side over 4096 units, from the first even candidate on.
  footprint = 99;
  EXPECT_EQ(qxrtInternalSearchResizeRowsPerBlock(&footprint, 65536, 100, 16, 100, 0x10000000, 4, 0,
                                                 0xFFFFFFFF, 2),
            0u);
  EXPECT_EQ(footprint, 0u);
}

TEST_F(IsaGenR31Search, LargeCandidatesDoNotWrapIntoSmallFootprints) {
  // (m - 1) x step passes 2^31 for the first candidates: the rows they need
  // must still be counted in full.
  uint32_t footprint = 0;
  const uint32_t rows = qxrtInternalSearchResizeRowsPerBlock(&footprint, 262143, 100000, 32, 400000,
                                                             32, 4, 0, 768, 2);
  ASSERT_GT(rows, 0u);
  auto cost = [](uint64_t bytes) { return (bytes + 262143) / 262144 * 32; };
  const uint64_t in_rows = ((uint64_t{rows - 1} * 262143 + 65535) / 65536 + 5) / 2 * 2;
  EXPECT_LE(cost(32 * 4 * in_rows) + cost(uint64_t{rows} * 32 * 4), 768u);
}

TEST_F(IsaGenR31Search, RoiAlignSearch) {
  // One input row per output row (step 1.0 in 5 fraction bits), 64 KiB per
  // input row: m rows cost ceil((m + 3, even) / 4) granules of 32 units;
  // output 32 units; floor 1 granule.
  auto search = [](uint32_t n, uint32_t budget, uint32_t* footprint) {
    return qxrtInternalSearchRoiAlignRowsPerBlock(footprint, 32, n, 16, 16, 16, 256, 1, 5, 64, 256,
                                                  256, budget, 0);
  };
  uint32_t footprint = 0;
  EXPECT_EQ(search(7, 768, &footprint), 7u);  // 10 input rows: 96 units
  EXPECT_EQ(footprint, 96u);
  EXPECT_EQ(search(7, 96, &footprint), 4u);  // 6 and 7 need 96 + 32
  EXPECT_EQ(footprint, 64u);
  EXPECT_EQ(search(7, 95, &footprint), 0u);  // 2 rows need 64 + 32
  EXPECT_EQ(footprint, 0u);
  EXPECT_EQ(search(0, 768, &footprint), 0u);
  EXPECT_EQ(footprint, 0u);
}

TEST_F(IsaGenR31Search, PlaneSearch) {
  // Without planes it agrees with the resize search.
  uint32_t a = 0, b = 0;
  const uint32_t plain = qxrtInternalSearchRowsPerBlockWithPlanes(&a, 87871, 224, 224, 16, 0, 416,
                                                                  4, 0, 0, 768, 300, 2, 0, 0);
  EXPECT_EQ(plain,
            qxrtInternalSearchResizeRowsPerBlock(&b, 87871, 224, 224, 300, 416, 4, 0, 768, 2));
  EXPECT_EQ(a, b);
  // With planes the result is even and no larger.
  const uint32_t planes = qxrtInternalSearchRowsPerBlockWithPlanes(
      &a, 87871, 224, 224, 16, 0, 416, 4, 1, 416 * 4, 768, 300, 2, 224, 416);
  EXPECT_LE(planes, plain);
  EXPECT_EQ(planes % 2, 0u);
  // Odd plane modes add the plane rows to the output side.
  EXPECT_EQ(qxrtInternalSearchRowsPerBlockWithPlanes(nullptr, 87871, 224, 224, 16, 0, 416, 4, 1,
                                                     0x40000000, 768, 300, 2, 224, 416),
            0u);
}

TEST_F(IsaGenR31Search, SmallerGranulesOffR31) {
  ASSERT_EQ(ConfigureMarch(QXRT_MARCH_Q6), qxrtSuccess);
  uint32_t footprint = 0;
  EXPECT_EQ(
      qxrtInternalSearchResizeRowsPerBlock(&footprint, 87871, 224, 224, 300, 416, 4, 0, 256, 2),
      224u);
  // 416 x 4 x 304 bytes in granules of 128 KiB and 16 units.
  EXPECT_EQ(footprint, 64u);
}

}  // namespace
