/*
 * Checks the rounding helpers, the block sizes picked for nn and nt products, and the byte layouts
 * the packers write: where each element lands, where zero padding goes, and that nothing past the
 * packed extent is written. Matrix builds its bytes from Elem, which derives each value from row
 * and column, so a misplaced byte shows up as a wrong value. kSentinel fills the bytes a packer
 * must leave alone.
 */
#include "i8_blocking.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace vanto_blas_quanti {
namespace {

TEST(I8BlockTest, RoundingHelpers) {
  EXPECT_EQ(RoundDown(10, 4), 8);
  EXPECT_EQ(RoundDown(-5, 4), -4);  // the remainder keeps the sign of a
  EXPECT_EQ(RoundUp(0, 4), 0);
  EXPECT_EQ(RoundUp(5, 4), 8);
  EXPECT_EQ(CeilQuotient(9, 4), 3);
  // Near INT_MAX the rounding stays exact in 64 bits.
  EXPECT_EQ(RoundUp(2147483647, 8), int64_t{2147483648});
}

TEST(I8BlockTest, NnBlockSizesOfTheWorkedExample) {
  BlockParams p{};
  EXPECT_EQ(FindL2BlockSizes_nn(128, 256, 160, &p), 128);
  EXPECT_EQ(p.l2_k, 160);
  EXPECT_EQ(p.l2_n, 256);
  EXPECT_EQ(p.l2_m, 128);
  FindL1BlockSizes_nn(&p);
  EXPECT_EQ(p.l1_k, 160);
  EXPECT_EQ(p.l1_m, 12);
  EXPECT_EQ(p.l1_n, 256);
}

// K = 1402 is rounded up to l2_k = 1404, a multiple of 4, and split into depth pieces of l1_k =
// 700, so the block holds two full pieces and a third with the last 2 depth values padded to 4.
TEST(I8BlockTest, DepthRoundingDownNeedsAThirdPiece) {
  BlockParams p{};
  FindL2BlockSizes_nn(212, 184, 1402, &p);
  FindL1BlockSizes_nn(&p);
  EXPECT_EQ(p.l2_k, 1404);
  EXPECT_EQ(p.l1_k, 700);
  EXPECT_EQ(p.l2_m, 52);
  EXPECT_EQ(p.l2_n, 184);

  // Pieces of 700, 700 and 2 values; the last one padded to 4 bytes per row.
  const int rows = 4;
  std::vector<int8_t> a(rows * 1402);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int8_t>(i * 7 + 1);
  // Shrinking l2_m to the 4 rows packed here makes the buffer exactly 4 . 1404 = 5616 bytes, so
  // the assertion below can check that the last piece ends at the buffer's end.
  p.l2_m = rows;
  std::vector<int8_t> packed(static_cast<std::size_t>(p.l2_m * p.l2_k), 0);
  reorderA_nn_l2(a.data(), packed.data(), &p, rows, 1402);
  // The third piece starts after two pieces of l2_m . l1_k = 4 . 700 = 2800 bytes each, at byte
  // 5600; its 16 bytes hold 4 per row.
  const int8_t* last = packed.data() + 2 * p.l2_m * p.l1_k;
  ASSERT_EQ(last + 16, packed.data() + packed.size());
  for (int r = 0; r < rows; ++r) {
    EXPECT_EQ(last[4 * r], a[r * 1402 + 1400]);
    EXPECT_EQ(last[4 * r + 1], a[r * 1402 + 1401]);
    EXPECT_EQ(last[4 * r + 2], 0);
    EXPECT_EQ(last[4 * r + 3], 0);
  }
}

TEST(I8BlockTest, NtBlockSizes) {
  BlockParams p{};
  FindBlockSizes_nt(300, 300, 3000, &p);
  EXPECT_EQ(p.l2_k, 3000);
  EXPECT_EQ(p.l2_n, 72);
  EXPECT_EQ(p.l2_m, 50);
  EXPECT_EQ(p.l1_k, 1496);
  EXPECT_EQ(p.l1_m, 8);
  EXPECT_EQ(p.l1_n, 72);
}

// Element (r, k) of a test matrix with distinct non-zero bytes.
int8_t Elem(int r, int k) { return static_cast<int8_t>(1 + 16 * r + k); }

// Row-major rows x cols matrix whose element (r, c) is Elem(r, c).
std::vector<int8_t> Matrix(int rows, int cols) {
  std::vector<int8_t> m(static_cast<std::size_t>(rows * cols));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m[r * cols + c] = Elem(r, c);
  return m;
}

constexpr int8_t kSentinel = 0x5a;

// Six rows and depth 5 give two row groups of 4 rows each. Each group takes 32 bytes: a 16-byte
// cell for depth 0 .. 3 and a second cell for the partial chunk with depth 4, so the packer must
// stop at byte 64.
TEST(I8BlockTest, NnACellsOfAPartialGroupAndChunk) {
  const std::vector<int8_t> a = Matrix(6, 5);
  std::vector<int8_t> out(80, 0);
  std::fill(out.begin() + 64, out.end(), kSentinel);
  reorderA_nn_l1(a.data(), out.data(), 5, 0, 5, 0, 6);
  // Group 0, chunk 0: byte 4r + c.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[4 * r + c], Elem(r, c));
  // Group 1 starts at 32: rows 4 and 5 at bytes 0 .. 7, then zeros.
  const int8_t* g = out.data() + 32;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(g[4 * r + c], Elem(4 + r, c));
  for (int b = 8; b < 16; ++b) EXPECT_EQ(g[b], 0);
  // Its second cell: depth value 4 of rows 4 and 5 at bytes 0 and 4.
  for (int b = 0; b < 16; ++b) {
    const int8_t expected = b == 0 ? Elem(4, 4) : b == 4 ? Elem(5, 4) : 0;
    EXPECT_EQ(g[16 + b], expected) << b;
  }
  for (int b = 64; b < 80; ++b) EXPECT_EQ(out[b], kSentinel);
}

// With three rows the cell stores 3 bytes per depth value, at byte 3t + i, leaving the last 4 of
// its 16 bytes zero.
TEST(I8BlockTest, TnACellOfThreeRowsPacksDensely) {
  const std::vector<int8_t> stored = Matrix(4, 3);  // K x M: row k holds the 3 rows
  std::vector<int8_t> out(16, 0);
  reorderA_tn_l1(stored.data(), out.data(), 3, 0, 4, 0, 3);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[3 * t + i], Elem(t, i));
  for (int b = 12; b < 16; ++b) EXPECT_EQ(out[b], 0);
}

// Five columns sit 5 bytes apart per depth value: 4 depth values fill bytes 0 .. 19, and bytes 20
// .. 31 stay zero.
TEST(I8BlockTest, NnBPartialChunkPacksFiveBytesPerDepthValue) {
  const std::vector<int8_t> b = Matrix(4, 5);
  std::vector<int8_t> out(32, 0);
  reorderB_nn_l1(b.data(), out.data(), 5, 0, 4, 0, 5);
  for (int t = 0; t < 4; ++t)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(out[5 * t + j], Elem(t, j));
  for (int i = 20; i < 32; ++i) EXPECT_EQ(out[i], 0);
}

// K = 12 with l1_k = 8 gives two depth pieces. The second starts at l1_n . l1_k = 32 and holds
// depth 8 .. 11 of each row, then four zero bytes, because l2_k = 16 pads it to 8.
TEST(I8BlockTest, NtBTwoDepthPiecesSitL1nTimesL1kApart) {
  BlockParams p{};
  p.l1_k = 8;
  p.l1_n = 4;
  p.l2_n = 4;
  p.l2_k = 16;
  const std::vector<int8_t> b = Matrix(4, 12);  // N x K
  std::vector<int8_t> out(static_cast<std::size_t>(p.l2_n * p.l2_k), 0);
  reorderB_nt_l2(b.data(), out.data(), &p, 12, 4);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(out[8 * r + c], Elem(r, c));
      const int8_t second = c < 4 ? Elem(r, 8 + c) : 0;
      EXPECT_EQ(out[p.l1_n * p.l1_k + 8 * r + c], second);
    }
  }
}

// Rows are paired and depth is taken 8 at a time, so each pair takes two 16-byte cells, one for
// depth 0 .. 7 and one for depth 8. Row 2 is alone in its group, so its partner's bytes, such as
// byte 40, stay zero.
TEST(I8BlockTest, NtACellsPairRowsOverEightDepthValues) {
  const std::vector<int8_t> a = Matrix(3, 9);
  std::vector<int8_t> out(64, 0);
  reorderA_nt_l1(a.data(), out.data(), 9, 0, 9, 0, 3);
  // Group 0 (rows 0, 1): two cells, byte 8r + c.
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(out[8 * r + c], Elem(r, c));
    EXPECT_EQ(out[16 + 8 * r], Elem(r, 8));
  }
  // Group 1 holds row 2 alone.
  for (int c = 0; c < 8; ++c) EXPECT_EQ(out[32 + c], Elem(2, c));
  EXPECT_EQ(out[48], Elem(2, 8));
  EXPECT_EQ(out[40], 0);
}

// Each call has one zero extent (rows, K, K and cols in turn), so every byte must keep the
// sentinel.
TEST(I8BlockTest, PackersOfEmptyBlocksWriteNothing) {
  BlockParams p{4, 8, 4, 4, 8, 4};
  std::vector<int8_t> out(64, kSentinel);
  const int8_t src[4] = {1, 2, 3, 4};
  reorderA_nn_l2(src, out.data(), &p, 0, 4);
  reorderA_tn_l2(src, out.data(), &p, 4, 0, 4);
  reorderB_nn_l2(src, out.data(), &p, 0, 8, 8);
  reorderB_nt_l2(src, out.data(), &p, 4, 0);
  for (int8_t b : out) EXPECT_EQ(b, kSentinel);
}

}  // namespace
}  // namespace vanto_blas_quanti
