/*
 * Splits an int8 matrix product into cache-sized blocks, packs each block of A and B into small
 * cells laid out for NEON loads, and adds the int32 products into C. The Find* routines fill a
 * BlockParams from the shape: l2_m, l2_n and l2_k size a block, and l1_m, l1_n and l1_k size the
 * pieces inside it. The reorder*_l2 packers then copy a block piece by piece through the
 * reorder*_l1 cell packers, and the ComputeL2_* and Compute_nt_* steps walk the same pieces and
 * add each tile's sums to C. A packer and its compute step must get the same BlockParams, because
 * both derive piece offsets and padded depths from it. The nn and tn variants use depth cells of 4
 * and 4 x 8 tiles, while nt uses depth cells of 8 and 2 x 4 tiles; allocations go through
 * QuantiMalloc and QuantiCalloc, which a test hook can refuse.
 */
#include "i8_blocking.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "i8_neon.h"

namespace vanto_blas_quanti {
namespace {

// Null lets every allocation through; only SetAllocHookForTest changes it.
std::atomic<AllocHook> g_alloc_hook{nullptr};

bool AllocationAllowed(std::size_t bytes) {
  const AllocHook hook = g_alloc_hook.load(std::memory_order_relaxed);
  return hook == nullptr || hook(bytes);
}

// A value <= 0 becomes 1 before it divides.
int64_t AtLeast1(int64_t v) { return v > 0 ? v : 1; }

// t of the L2 rule: the whole B block within three quarters of the budget.
int64_t L2ColumnTarget(int64_t l2_k) {
  // kL2Budget / l2_k is integer division, and the three-quarter cut is then taken in float and
  // truncated. If the quotient were 1000, t would be 750; if l2_k exceeds the budget, the quotient
  // is 0 and AtLeast1 makes t 1.
  const float quotient = static_cast<float>(kL2Budget / l2_k);
  return AtLeast1(static_cast<int64_t>(quotient * 0.75f));
}

// Hints the lines from base + row.stride + col; kRowsOuter picks the order.
// The packers pass (k0, depth, first, count) whatever the source layout.
template <bool kRowsOuter>
void PrefetchL1(const int8_t* base, int64_t col, int64_t width, int64_t row, int64_t rows,
                int64_t stride) {
  // An empty width or row range issues no hints.
  if (width <= 0 || rows <= 0) return;
  // Hints may point past the operand; they never fault, so form the
  // addresses as integers rather than as out-of-range pointers.
  const uintptr_t start = reinterpret_cast<uintptr_t>(base) +
                          static_cast<uintptr_t>(row * stride + col);
  // The width is rounded up to whole 64-byte lines, so a width of 65 hints the lines at offsets 0
  // and 64 of each row.
  const int64_t lines = RoundUp(width, 64);
  auto hint = [&](int64_t line, int64_t r) {
    __builtin_prefetch(
        reinterpret_cast<const void*>(start + static_cast<uintptr_t>(line + r * stride)), 0, 3);
  };
  // With kRowsOuter every line of one row is hinted before the next row; otherwise one line offset
  // is hinted across all rows before moving on.
  if (kRowsOuter) {
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t line = 0; line < lines; line += 64) hint(line, r);
  } else {
    for (int64_t line = 0; line < lines; line += 64)
      for (int64_t r = 0; r < rows; ++r) hint(line, r);
  }
}

// Depth piece p of a block of true depth K: its count and its padded depth.
struct DepthPiece {
  // First depth index of the piece.
  int64_t k0;
  // True depth values in the piece, at most l1_k.
  int64_t depth;
  // Bytes each packed row takes in this piece.
  int64_t padded;
};

DepthPiece PieceOf(const BlockParams* p, int64_t piece, int64_t K, int64_t cell_depth) {
  const int64_t k0 = piece * p->l1_k;
  const int64_t depth = std::min(p->l1_k, K - k0);
  // A full piece keeps l1_k, and only a short last piece is rounded up to the cell depth. With
  // l1_k 16 and cell depth 4, K = 20 gives piece 1 as {16, 4, 4}, and K = 22 gives {16, 6, 8}.
  return {k0, depth, depth == p->l1_k ? p->l1_k : RoundUp(depth, cell_depth)};
}

using L1Packer = void (*)(const int8_t*, int8_t*, int64_t, int64_t, int64_t, int64_t, int64_t);

// The A packers: rows of the block in pieces of l1_m, each depth piece at
// piece_offset(p) in dst. kColumnMajorSource: A stored K x M (tn).
template <bool kColumnMajorSource>
void PackABlock(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t rows, int64_t K,
                int64_t stride, int64_t cell_depth, int64_t piece_stride, L1Packer pack) {
  // Nothing is written for an empty block.
  if (rows <= 0 || K <= 0) return;
  for (int64_t piece = 0; piece * p->l1_k < K; ++piece) {
    const DepthPiece d = PieceOf(p, piece, K, cell_depth);
    // Each depth piece starts piece_stride bytes after the last, and row r0 of a piece starts at
    // r0 * padded, because every packed row takes padded bytes.
    int8_t* piece_dst = dst + piece * piece_stride;
    for (int64_t r0 = 0; r0 < rows; r0 += p->l1_m) {
      const int64_t count = std::min(p->l1_m, rows - r0);
      // In a row-major source, depth runs along the row; in a K x M source, depth k0 is source row
      // k0 and r0 is a column offset.
      const int8_t* piece_src = kColumnMajorSource ? src + d.k0 * stride + r0
                                                   : src + d.k0 + r0 * stride;
      PrefetchL1<kColumnMajorSource>(src, d.k0, d.depth, r0, count, stride);
      pack(piece_src, piece_dst + r0 * d.padded, stride, d.k0, d.depth, r0, count);
    }
  }
}

// The B packers: one column piece (cols <= l1_n) per depth piece, depth
// piece p at p.l1_n.l1_k. kStoredTransposed: B stored N x K (nt).
template <bool kStoredTransposed>
void PackBBlock(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t K, int64_t stride,
                int64_t cols, int64_t cell_depth, L1Packer pack) {
  if (cols <= 0 || K <= 0) return;
  for (int64_t piece = 0; piece * p->l1_k < K; ++piece) {
    const DepthPiece d = PieceOf(p, piece, K, cell_depth);
    // Depth pieces of B sit a full l1_n * l1_k apart whatever their padded depth, which is the
    // stride ComputeL2Tiles and Compute_nt_L2_reorder read with.
    int8_t* piece_dst = dst + piece * p->l1_n * p->l1_k;
    for (int64_t c0 = 0; c0 < cols; c0 += p->l1_n) {
      const int64_t count = std::min(p->l1_n, cols - c0);
      PrefetchL1<!kStoredTransposed>(src, d.k0, d.depth, c0, count, stride);
      // An N x K source holds column c0 as a row of length stride; a K x N source holds depth k0
      // as a row.
      const int8_t* piece_src = kStoredTransposed ? src + d.k0 + c0 * stride
                                                  : src + d.k0 * stride + c0;
      pack(piece_src, piece_dst + c0 * d.padded, stride, d.k0, d.depth, c0, count);
    }
  }
}

// Cells of `group` rows (or columns) over chunks of `chunk` depth values; the
// element (r, c) of a chunk sits at byte r.chunk + c. Partial chunks keep their
// full row length; partial groups write only their rows.
void PackRowCells(const int8_t* src, int8_t* dst, int64_t stride, int64_t depth, int64_t count,
                  int64_t group, int64_t chunk) {
  const int64_t cell = group * chunk;
  // group_bytes spans every depth chunk of one group, so rows of the next group start after the
  // whole depth. With group 4, chunk 4 and depth 6, a cell is 16 bytes and group_bytes is 32.
  const int64_t group_bytes = CeilQuotient(depth, chunk) * cell;
  for (int64_t r = 0; r < count; ++r) {
    const int8_t* row = src + r * stride;
    // Row 5 in that example is lane 1 of group 1 and starts at byte 36; its depth value 5 lands in
    // chunk 1 at byte 36 + 16 + 1 = 53.
    int8_t* out = dst + (r / group) * group_bytes + (r % group) * chunk;
    // Only depth bytes are written; the bytes past depth in a last short chunk are left as the
    // buffer held them.
    for (int64_t k = 0; k < depth; ++k) out[(k / chunk) * cell + k % chunk] = row[k];
  }
}

// Cells of `group` consecutive source bytes (rows of A' or columns of B) over
// groups of 4 depth values; a cell holds n = min(group, remaining) bytes per
// depth value, packed densely at bytes n.t .. n.t + n - 1.
void PackColumnCells(const int8_t* src, int8_t* dst, int64_t stride, int64_t depth,
                     int64_t count, int64_t group) {
  const int64_t cell = 4 * group;
  const int64_t chunk_bytes = CeilQuotient(depth, 4) * cell;
  // Each group of columns gets chunk_bytes of cells, and a last short group of n < group still
  // starts a full chunk_bytes after the previous one.
  for (int64_t g0 = 0; g0 < count; g0 += group) {
    const int64_t n = std::min(group, count - g0);
    int8_t* chunk = dst + (g0 / group) * chunk_bytes;
    for (int64_t k = 0; k < depth; ++k) {
      const int8_t* in = src + k * stride + g0;
      // Within a cell, depth value k % 4 takes n consecutive bytes. With group 8 and count 10, the
      // second group has n = 2, so k = 5 writes bytes 34 and 35 of that group's area, and each
      // 32-byte cell uses only its first 8 bytes.
      int8_t* out = chunk + (k / 4) * cell + (k % 4) * n;
      for (int64_t i = 0; i < n; ++i) out[i] = in[i];
    }
  }
}

// 4 x 8 tiles over packed cells. A group of 4 rows takes 4.D bytes per depth
// piece of padded depth D, an 8-column chunk of B 8.D bytes.
// kRowQuarters: nn cells (byte 4r + t); otherwise tn cells (byte 4t + r).
template <bool kRowQuarters>
void ComputeL2Tiles(const int8_t* packedA, const int8_t* packedB, int32_t* C,
                    const BlockParams* p, int64_t ldc, int64_t rows, int64_t cols,
                    int64_t a_piece_stride) {
  for (int64_t piece = 0; piece * p->l1_k < p->l2_k; ++piece) {
    // This gives the same padded depth the packer used, because l2_k and the piece start are
    // multiples of 4, so rounding l2_k - k0 equals rounding K - k0.
    const int64_t padded = std::min(p->l1_k, RoundUp(p->l2_k - piece * p->l1_k, 4));
    const int8_t* a_piece = packedA + piece * a_piece_stride;
    const int8_t* b_piece = packedB + piece * p->l1_n * p->l1_k;
    for (int64_t r0 = 0; r0 < rows; r0 += p->l1_m) {
      const int64_t r_end = std::min(rows, r0 + p->l1_m);
      for (int64_t i0 = r0; i0 < r_end; i0 += 4) {
        // A group of 4 rows takes 16 bytes per step of 4 depth values, hence 16 * h below.
        const int8_t* a_group = a_piece + i0 * padded;
        for (int64_t j0 = 0; j0 < cols; j0 += 8) {
          // A chunk of 8 columns takes 32 bytes per step of 4 depth values, read as two 16-byte
          // loads.
          const int8_t* b_chunk = b_piece + j0 * padded;
          int32x4_t acc[4][2];
          for (auto& row : acc) row[0] = row[1] = vdupq_n_s32(0);
          for (int64_t h = 0; h < padded / 4; ++h) {
            int16x4_t q[4];
            WidenQuarters(vld1q_s8(a_group + 16 * h), q);
            const int8x16_t b01 = vld1q_s8(b_chunk + 32 * h);
            const int8x16_t b23 = vld1q_s8(b_chunk + 32 * h + 16);
            const int16x8_t b[4] = {vmovl_s8(vget_low_s8(b01)), vmovl_s8(vget_high_s8(b01)),
                                    vmovl_s8(vget_low_s8(b23)), vmovl_s8(vget_high_s8(b23))};
            // The flag picks which of the two A cell orders, nn or tn, Mac4x8 reads.
            Mac4x8<kRowQuarters>(acc, q, b);
          }
          // Sums are added to what C already holds, once per depth piece, so C must be prepared
          // before the first piece.
          for (int r = 0; r < 4; ++r) {
            int32_t* c = C + (i0 + r) * ldc + j0;
            vst1q_s32(c, AddLanes(vld1q_s32(c), acc[r][0]));
            vst1q_s32(c + 4, AddLanes(vld1q_s32(c + 4), acc[r][1]));
          }
        }
      }
    }
  }
}

}  // namespace

void* QuantiMalloc(std::size_t bytes) {
  // A request the hook refuses returns null, like a malloc failure.
  return AllocationAllowed(bytes) ? std::malloc(bytes) : nullptr;
}

void* QuantiCalloc(std::size_t count, std::size_t size) {
  // The overflowing product count * size is refused before the hook or calloc sees it; size 0
  // skips the test, which would otherwise divide by zero.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return AllocationAllowed(count * size) ? std::calloc(count, size) : nullptr;
}

void QuantiFree(void* p) { std::free(p); }

// Passing null allows every allocation again.
void SetAllocHookForTest(AllocHook hook) { g_alloc_hook.store(hook); }

int64_t FindL2BlockSizes_nn(int64_t M, int64_t N, int64_t K, BlockParams* p) {
  // The block takes the whole depth, padded to a multiple of 4.
  p->l2_k = RoundUp(K, 4);
  const int64_t t = L2ColumnTarget(p->l2_k);
  int64_t pieces = AtLeast1(CeilQuotient(N, t));
  // N is cut into the fewest near-equal pieces of at most t columns, and the width is rounded down
  // to a multiple of 8 with a minimum of 8. With N = 100 and t = 40 there are 3 pieces, ceil(100 /
  // 3) = 34, and l2_n = 32.
  p->l2_n = std::max<int64_t>(RoundDown(CeilQuotient(N, pieces), 8), 8);
  const int64_t rest = kL2Budget - p->l2_k * p->l2_n;
  // The budget left after the B block is shared between rows that each cost l2_k + 4 * l2_n: one A
  // row plus one row of int32 results.
  const int64_t r = AtLeast1(rest / (p->l2_k + 4 * p->l2_n));
  pieces = AtLeast1(CeilQuotient(M, r));
  // M is split the same way but in multiples of 4. With M = 50 and r = 20 there are 3 pieces,
  // ceil(50 / 3) = 17, and l2_m = 16.
  p->l2_m = std::max<int64_t>(RoundDown(CeilQuotient(M, pieces), 4), 4);
  return p->l2_m;
}

void FindL1BlockSizes_nn(BlockParams* p) {
  p->l1_n = p->l2_n;
  // Depth is cut into the fewest near-equal pieces of at most 1354 values. With l2_k = 3000 there
  // are 3 pieces, and l1_k = 1000.
  int64_t pieces = AtLeast1(CeilQuotient(p->l2_k, 1354));
  p->l1_k = std::max<int64_t>(RoundDown(CeilQuotient(p->l2_k, pieces), 4), 4);
  const int64_t r = AtLeast1(kL1Budget / (p->l1_k + 4 * p->l2_n));
  pieces = AtLeast1(CeilQuotient(p->l2_m, r));
  // Rows are cut against the L1 budget in multiples of 4, and l1_n stays l2_n, so columns are
  // never split below the block.
  p->l1_m = std::max<int64_t>(RoundDown(CeilQuotient(p->l2_m, pieces), 4), 4);
}

void FindBlockSizes_nt(int64_t M2, int64_t N4, int64_t K, BlockParams* p) {
  // The nt layout packs depth in cells of 8, so K is padded to 8.
  p->l2_k = RoundUp(K, 8);
  const int64_t t = L2ColumnTarget(p->l2_k);
  // Here columns go in multiples of 4 and rows in multiples of 2, matching the 2 x 4 tiles. This
  // routine also fills the L1 fields, so there is no separate L1 step.
  p->l2_n = std::max<int64_t>(RoundDown(CeilQuotient(N4, AtLeast1(CeilQuotient(N4, t))), 4), 4);
  int64_t r = AtLeast1((kL2Budget - p->l2_k * p->l2_n) / (p->l2_k + 4 * p->l2_n));
  p->l2_m = std::max<int64_t>(RoundDown(CeilQuotient(M2, AtLeast1(CeilQuotient(M2, r))), 2), 2);
  // Depth pieces hold at most 2725 values and are multiples of 8.
  p->l1_k = std::max<int64_t>(
      RoundDown(CeilQuotient(p->l2_k, AtLeast1(CeilQuotient(p->l2_k, 2725))), 8), 8);
  r = AtLeast1(kL1Budget / (4 * p->l2_n + p->l1_k));
  p->l1_m = std::max<int64_t>(
      RoundDown(CeilQuotient(p->l2_m, AtLeast1(CeilQuotient(p->l2_m, r))), 2), 2);
  p->l1_n = p->l2_n;
}

void PrefetchL1_Width_Major(const int8_t* base, int64_t col, int64_t width, int64_t row,
                            int64_t rows, int64_t stride) {
  // This variant walks the line offsets outside the rows.
  PrefetchL1<false>(base, col, width, row, rows, stride);
}

void PrefetchL1_Column_Major(const int8_t* base, int64_t col, int64_t width, int64_t row,
                             int64_t rows, int64_t stride) {
  // This variant walks the rows outside the line offsets.
  PrefetchL1<true>(base, col, width, row, rows, stride);
}

void reorderA_nn_l1(const int8_t* src, int8_t* dst, int64_t stride, int64_t /*k0*/,
                    int64_t depth, int64_t /*first*/, int64_t count) {
  // These are 16-byte cells of 4 rows by 4 depth values at byte 4r + t; k0 and first are not used.
  PackRowCells(src, dst, stride, depth, count, 4, 4);
}

void reorderA_nt_l1(const int8_t* src, int8_t* dst, int64_t stride, int64_t /*k0*/,
                    int64_t depth, int64_t /*first*/, int64_t count) {
  // These are 16-byte cells of 2 rows by 8 depth values, which Compute_nt_L2_reorder loads as one
  // vector per 8 depth values.
  PackRowCells(src, dst, stride, depth, count, 2, 8);
}

void reorderB_nt_l1(const int8_t* src, int8_t* dst, int64_t stride, int64_t /*k0*/,
                    int64_t depth, int64_t /*first*/, int64_t count) {
  // B stored N x K has its columns as source rows; they are packed as 32-byte cells of 4 columns
  // by 8 depth values.
  PackRowCells(src, dst, stride, depth, count, 4, 8);
}

void reorderA_tn_l1(const int8_t* src, int8_t* dst, int64_t stride, int64_t /*k0*/,
                    int64_t depth, int64_t /*first*/, int64_t count) {
  // A stored K x M has consecutive rows at each depth; they are packed as 16-byte cells at byte 4t
  // + r.
  PackColumnCells(src, dst, stride, depth, count, 4);
}

void reorderB_nn_l1(const int8_t* src, int8_t* dst, int64_t stride, int64_t /*k0*/,
                    int64_t depth, int64_t /*first*/, int64_t count) {
  // Cells hold 8 columns by 4 depth values at byte 8t + c, the 32 bytes ComputeL2Tiles loads per
  // step.
  PackColumnCells(src, dst, stride, depth, count, 8);
}

void reorderB_tn_l1(const int8_t* src, int8_t* dst, int64_t stride, int64_t k0, int64_t depth,
                    int64_t first, int64_t count) {
  // B has the same K x N layout in tn as in nn, so the packing is the same.
  reorderB_nn_l1(src, dst, stride, k0, depth, first, count);
}

void reorderA_nn_l2(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t rows,
                    int64_t K) {
  // The row stride is K, so A must be stored packed. Each depth piece is given room for a full
  // l2_m-row block at full l1_k.
  PackABlock<false>(src, dst, p, rows, K, K, 4, p->l2_m * p->l1_k, reorderA_nn_l1);
}

void reorderA_nt_l2(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t rows,
                    int64_t K) {
  PackABlock<false>(src, dst, p, rows, K, K, 8, p->l2_m * p->l1_k, reorderA_nt_l1);
}

void reorderA_tn_l2(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t rows,
                    int64_t K, int64_t lda) {
  // The piece stride depends on this block's rows, so ComputeL2_tn_reorder must be given the same
  // rows.
  PackABlock<true>(src, dst, p, rows, K, lda, 4, p->l1_k * rows, reorderA_tn_l1);
}

void reorderB_nn_l2(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t K,
                    int64_t ldb, int64_t cols) {
  PackBBlock<false>(src, dst, p, K, ldb, cols, 4, reorderB_nn_l1);
}

void reorderB_tn_l2(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t K,
                    int64_t ldb, int64_t cols) {
  PackBBlock<false>(src, dst, p, K, ldb, cols, 4, reorderB_tn_l1);
}

void reorderB_nt_l2(const int8_t* src, int8_t* dst, const BlockParams* p, int64_t K,
                    int64_t cols) {
  // B stored N x K is read with row stride K.
  PackBBlock<true>(src, dst, p, K, K, cols, 8, reorderB_nt_l1);
}

// Mtotal and K are part of the step's interface; the block sizes carry all
// it needs.
void ComputeL2_nn_reorder(const int8_t* packedA, const int8_t* packedB, int32_t* C,
                          const BlockParams* p, int64_t /*Mtotal*/, int64_t ldc, int64_t /*K*/,
                          int64_t rows, int64_t cols) {
  // The piece stride must equal the one reorderA_nn_l2 packed with.
  ComputeL2Tiles<true>(packedA, packedB, C, p, ldc, rows, cols, p->l2_m * p->l1_k);
}

void ComputeL2_tn_reorder(const int8_t* packedA, const int8_t* packedB, int32_t* C,
                          const BlockParams* p, int64_t /*Mtotal*/, int64_t ldc, int64_t /*K*/,
                          int64_t rows, int64_t cols) {
  // This is l1_k * rows, as in reorderA_tn_l2; a different rows here would misplace every depth
  // piece after the first.
  ComputeL2Tiles<false>(packedA, packedB, C, p, ldc, rows, cols, p->l1_k * rows);
}

void Compute_nt_L2_reorder(const int8_t* packedA, const int8_t* packedB, int32_t* C,
                           const BlockParams* p, int64_t ldc, int64_t rows, int64_t cols) {
  for (int64_t piece = 0; piece * p->l1_k < p->l2_k; ++piece) {
    // The padded depth is a multiple of 8, as in the nt packers, and each step q covers 8 depth
    // values.
    const int64_t padded = std::min(p->l1_k, RoundUp(p->l2_k - piece * p->l1_k, 8));
    const int8_t* a_piece = packedA + piece * p->l2_m * p->l1_k;
    const int8_t* b_piece = packedB + piece * p->l1_n * p->l1_k;
    for (int64_t r0 = 0; r0 < rows; r0 += p->l1_m) {
      const int64_t r_end = std::min(rows, r0 + p->l1_m);
      for (int64_t i0 = r0; i0 < r_end; i0 += 2) {
        // Two rows take 16 bytes per step and four columns take 32, so the A group starts at i0 *
        // padded and the B group at j0 * padded.
        const int8_t* a_group = a_piece + i0 * padded;
        for (int64_t j0 = 0; j0 < cols; j0 += 4) {
          const int8_t* b_group = b_piece + j0 * padded;
          int32x4_t acc[2][4];
          for (auto& row : acc)
            for (auto& lane : row) lane = vdupq_n_s32(0);
          for (int64_t q = 0; q < padded / 8; ++q) {
            const int8x16_t a = vld1q_s8(a_group + 16 * q);
            const int16x8_t a_rows[2] = {vmovl_s8(vget_low_s8(a)), vmovl_s8(vget_high_s8(a))};
            const int8x16_t b01 = vld1q_s8(b_group + 32 * q);
            const int8x16_t b23 = vld1q_s8(b_group + 32 * q + 16);
            const int16x8_t b_rows[4] = {
                vmovl_s8(vget_low_s8(b01)), vmovl_s8(vget_high_s8(b01)),
                vmovl_s8(vget_low_s8(b23)), vmovl_s8(vget_high_s8(b23))};
            for (int r = 0; r < 2; ++r)
              for (int j = 0; j < 4; ++j) acc[r][j] = MacLanes8(acc[r][j], a_rows[r], b_rows[j]);
          }
          for (int r = 0; r < 2; ++r) {
            int32_t* c = C + (i0 + r) * ldc + j0;
            for (int j = 0; j < 4; ++j)
              c[j] = static_cast<int32_t>(static_cast<uint32_t>(c[j]) + ReduceLanes(acc[r][j]));
          }
        }
      }
    }
  }
}

}  // namespace vanto_blas_quanti
