// int8 kernels for a transposed A (stored K x M): C = A'.B (tn, B stored
// K x N) and C = A'.B' (tt, B stored N x K), with their dispatching entries.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "i8_blocking.h"
#include "i8_kernels.h"
#include "i8_neon.h"
#include "vanto_blas/vanto_blas_quanti.h"

namespace vanto_blas_quanti {
namespace {

// The four bytes of depth value k for rows 0 .. mr-1 of A' (zero beyond).
const int8_t* RowsAt(const int8_t* A, int64_t M, int64_t k, int mr, int8_t padded[4]) {
  // A' is stored K x M, so depth k of the rows starting at A lies at A + k*M. A full tile is
  // returned in place. A partial tile copies just mr bytes, so the last depth row is not read past
  // row mr-1; the rest of padded must already be zero, as it is in the callers' zero-initialized
  // arrays.
  if (mr == 4) return A + k * M;
  std::memcpy(padded, A + k * M, static_cast<std::size_t>(mr));
  return padded;
}

// ---- tn: 4 x 8 tiles, one A value by lane against 8-wide rows of B ---------

// Rows 0 .. mr-1 (mr <= 4) and columns 0 .. n-1 (n <= 8) of the tile at A
// (its first column of A'), B (its first column) and C: C = A'.B + beta.C.
// Missing rows and columns are zeros in padded copies.
template <int kSteps>
void TnTile(const int8_t* A, const int8_t* B, int32_t* C, int64_t M, int64_t N, int64_t K,
            int mr, int n, int beta) {
  // Two 4-lane vectors per row hold its eight columns. With beta 0, C is not read at all, so its
  // prior contents are discarded; padded rows start at zero.
  int32x4_t acc[4][2];
  for (int r = 0; r < 4; ++r) {
    if (beta == 0 || r >= mr) {
      acc[r][0] = acc[r][1] = vdupq_n_s32(0);
    } else {
      LoadRow8(C + r * N, n, acc[r]);
      acc[r][0] = ScaleLanes(acc[r][0], beta);
      acc[r][1] = ScaleLanes(acc[r][1], beta);
    }
  }
  // One quad of depth: q[t] holds depth k0+t across the four rows. This is the layout
  // Mac4x8<false> expects, multiplying each widened row t of B by lane r of q[t].
  auto step = [&](int64_t k0) {
    int8_t padded[4][4] = {};
    int16x4_t q[4];
    WidenQuarters(Load4x4(RowsAt(A, M, k0, mr, padded[0]), RowsAt(A, M, k0 + 1, mr, padded[1]),
                          RowsAt(A, M, k0 + 2, mr, padded[2]),
                          RowsAt(A, M, k0 + 3, mr, padded[3])),
                  q);
    // Columns past n load as zero through Load8Widened, so a narrow tile reads only its own
    // columns of B.
    const int8_t* b = B + k0 * N;
    const int16x8_t rows[4] = {Load8Widened(b, n), Load8Widened(b + N, n),
                               Load8Widened(b + 2 * N, n), Load8Widened(b + 3 * N, n)};
    Mac4x8<false>(acc, q, rows);
  };
  // Depth past the last full quad is handled one value at a time. For example, K = 7 gives one
  // quad (0..3), then scalar steps 4, 5 and 6.
  const int64_t K4 = RoundDown(K, 4);
  ForEachDepthQuad<kSteps>(K4, step);
  for (int64_t k = K4; k < K; ++k) {
    const int16x8_t b = Load8Widened(B + k * N, n);
    for (int r = 0; r < mr; ++r) MacRow8(acc[r], b, A[k * M + r]);
  }
  // Only the mr real rows and n real columns are stored; padded lanes are dropped.
  for (int r = 0; r < mr; ++r) StoreRow8(C + r * N, n, acc[r]);
}

// The interior: rows below M4, columns below N8.
template <int kSteps>
void TnBody(const Dims& d, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  // Only full 4 x 8 tiles are handled here. A advances by i0 because the rows of C are the columns
  // of the stored A'.
  const int64_t M4 = RoundDown(d.M, 4), N8 = RoundDown(d.N, 8);
  for (int64_t i0 = 0; i0 < M4; i0 += 4)
    for (int64_t j0 = 0; j0 < N8; j0 += 8)
      TnTile<kSteps>(A + i0, B + j0, C + i0 * d.N + j0, d.M, d.N, d.K, 4, 8, beta);
}

// The column tail of the rows below M4, then the row tail with its corner,
// the 1 to 3 last rows together.
void TnEdges(const Dims& d, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  // Example M = 7, N = 13: M4 = 4, N8 = 8, nr = 5, mr = 3. The first loop does rows 0..3 with
  // columns 8..12; the second does rows 4..6 with columns 0..7 and then 8..12. Together with
  // TnBody, every C entry is covered once, which matters because each visit applies beta.
  const int64_t M4 = RoundDown(d.M, 4), N8 = RoundDown(d.N, 8);
  const int nr = static_cast<int>(d.N - N8);
  const int mr = static_cast<int>(d.M - M4);
  if (nr > 0) {
    for (int64_t i0 = 0; i0 < M4; i0 += 4)
      TnTile<1>(A + i0, B + N8, C + i0 * d.N + N8, d.M, d.N, d.K, 4, nr, beta);
  }
  if (mr > 0) {
    for (int64_t j0 = 0; j0 < d.N; j0 += 8) {
      TnTile<1>(A + M4, B + j0, C + M4 * d.N + j0, d.M, d.N, d.K, mr,
                static_cast<int>(std::min<int64_t>(8, d.N - j0)), beta);
    }
  }
}

template <int kSteps>
void TnKernel(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  Dims d;
  // Returns when Normalize rejects the sizes; the tests expect C untouched when M or N is at or
  // below zero.
  if (!Normalize(M, N, K, &d)) return;
  // Body and edges write disjoint regions, so each entry gets beta applied only once.
  TnBody<kSteps>(d, A, B, C, beta);
  TnEdges(d, A, B, C, beta);
}

// ---- tt: 4 x 4 tiles of k-lane dot products ---------------------------------

// Rows 0 .. mr-1 (mr <= 4) and columns 0 .. nc-1 (nc <= 4) of the tile at A
// (its first column of A'), B (its first stored row) and C:
// C = beta.C + alpha.A'.B'. Each 4 x 4 block of A' is transposed in registers
// so that row i holds its 4 depth values.
template <int kSteps>
void TtTile(const int8_t* A, const int8_t* B, int32_t* C, int64_t M, int64_t N, int64_t K,
            int mr, int nc, int alpha, int beta) {
  // Shuffle table for vqtbl1q_s8 in mac, which turns four depth rows of A' into four rows of depth
  // values.
  static const uint8_t kTranspose[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  const uint8x16_t transpose = vld1q_u8(kTranspose);
  // acc[i][j] keeps four lanes, one per depth position t within a quad, each summing
  // a(i,t).b(j,t). The lanes are added together only at the end.
  int32x4_t acc[4][4];
  for (auto& row : acc)
    for (auto& lane : row) lane = vdupq_n_s32(0);
  // One depth step over the depth rows a[0..3] of A' and the 4-byte column
  // slices b[0..nc-1] of B.
  auto mac = [&](const int8_t* const a[4], const int8_t* const b[4]) {
    int16x4_t rows[4];
    WidenQuarters(vqtbl1q_s8(Load4x4(a[0], a[1], a[2], a[3]), transpose), rows);
    for (int j = 0; j < nc; ++j) {
      // The zeroed 8-byte buffer lets vld1_s8 load a full vector while only the 4 bytes of this
      // quad are read from B.
      int8_t column[8] = {};
      std::memcpy(column, b[j], 4);
      const int16x4_t bj = vget_low_s16(vmovl_s8(vld1_s8(column)));
      for (int i = 0; i < 4; ++i) acc[i][j] = vmlal_s16(acc[i][j], rows[i], bj);
    }
  };
  // Stored B is N x K, so column j of the product starts at B + j*K, and its quad at offset k0.
  auto step = [&](int64_t k0) {
    int8_t padded[4][4] = {};
    const int8_t* a[4];
    const int8_t* b[4];
    for (int t = 0; t < 4; ++t) a[t] = RowsAt(A, M, k0 + t, mr, padded[t]);
    for (int j = 0; j < nc; ++j) b[j] = B + j * K + k0;
    mac(a, b);
  };
  const int64_t K4 = RoundDown(K, 4);
  ForEachDepthQuad<kSteps>(K4, step);
  // Handles 1 to 3 leftover depth values. Slots t at or beyond rest stay zero in both operands, so
  // with K = 7 (rest 3) the fourth lane adds nothing.
  if (const int64_t rest = K - K4; rest > 0) {
    int8_t a_rest[4][4] = {};
    int8_t b_rest[4][4] = {};
    const int8_t* a[4];
    const int8_t* b[4];
    for (int t = 0; t < 4; ++t) {
      if (t < rest) std::memcpy(a_rest[t], A + (K4 + t) * M, static_cast<std::size_t>(mr));
      a[t] = a_rest[t];
    }
    for (int j = 0; j < nc; ++j) {
      std::memcpy(b_rest[j], B + j * K + K4, static_cast<std::size_t>(rest));
      b[j] = b_rest[j];
    }
    mac(a, b);
  }
  // Combines in uint32_t so that overflow wraps modulo 2^32; with beta 0 the old value is never
  // read. Example: with alpha 2 and beta -1, out becomes 2*sum - c.
  const uint32_t a32 = static_cast<uint32_t>(alpha);
  for (int i = 0; i < mr; ++i) {
    for (int j = 0; j < nc; ++j) {
      int32_t* out = C + i * N + j;
      const uint32_t scaled_c = beta == 0 ? 0u : static_cast<uint32_t>(beta) *
                                                     static_cast<uint32_t>(*out);
      *out = static_cast<int32_t>(scaled_c + a32 * ReduceLanes(acc[i][j]));
    }
  }
}

template <int kSteps>
void TtKernel(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C, int alpha,
              int beta) {
  Dims d;
  if (!Normalize(M, N, K, &d)) return;
  const int64_t M4 = RoundDown(d.M, 4), N4 = RoundDown(d.N, 4);
  const int mr = static_cast<int>(d.M - M4);
  // steps is an integral_constant, so each call site picks the unroll depth at compile time. B
  // moves by j0*K because each stored row of B is one column of the product.
  auto tile = [&](int64_t i0, int64_t j0, int rows, int cols, auto steps) {
    TtTile<decltype(steps)::value>(A + i0, B + j0 * d.K, C + i0 * d.N + j0, d.M, d.N, d.K,
                                   rows, cols, alpha, beta);
  };
  using Unrolled = std::integral_constant<int, kSteps>;
  using Single = std::integral_constant<int, 1>;
  // Full 4 x 4 tiles use the unrolled depth loop; the column tail that follows goes one column at
  // a time.
  for (int64_t i0 = 0; i0 < M4; i0 += 4)
    for (int64_t j0 = 0; j0 < N4; j0 += 4) tile(i0, j0, 4, 4, Unrolled{});
  for (int64_t i0 = 0; i0 < M4; i0 += 4)
    for (int64_t n = N4; n < d.N; ++n) tile(i0, n, 4, 1, Single{});
  // Covers the 1 to 3 leftover rows, across the full column groups and then the single leftover
  // columns, so every entry is written exactly once.
  if (mr > 0) {
    for (int64_t j0 = 0; j0 < N4; j0 += 4) tile(M4, j0, mr, 4, Single{});
    for (int64_t n = N4; n < d.N; ++n) tile(M4, n, mr, 1, Single{});
  }
}

}  // namespace

// Anything smaller than one 4 x 8 tile with one depth quad goes to the intrinsics kernel. The
// cache-blocked path needs all three sizes large and their sum above 650, added in int64_t to
// avoid int overflow. For example, 211, 181, 151 meets the size limits but sums to 543, so it
// stays on assembly.
KernelChoice ChooseTnKernel(int M, int N, int K) {
  if (K < 4 || N < 8 || M < 4) return KernelChoice::kIntrinsics;
  if (M > 210 && K > 150 && N > 180 && int64_t{M} + N + K > 650)
    return KernelChoice::kCacheBlocked;
  return KernelChoice::kAssembly;
}

// The same tile kernel, with two depth quads per round of the depth loop.
void TnAssembly(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  TnKernel<2>(M, N, K, A, B, C, beta);
}

void TnCacheBlocked(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C,
                    int beta) {
  Dims d;
  if (!Normalize(M, N, K, &d)) return;
  // Blocking covers only the full-tile interior of M4 rows by N8 columns; TnEdges fills in the
  // rest afterwards.
  const int64_t M4 = RoundDown(d.M, 4), N8 = RoundDown(d.N, 8);
  bool blocked = false;
  // Blocking is not tried when there is no depth, or no full tile in either direction.
  if (d.K > 0 && M4 > 0 && N8 > 0) {
    BlockParams p;
    // The L1 sizes are set on the same params after the L2 sizes.
    FindL2BlockSizes_nn(M4, N8, d.K, &p);
    FindL1BlockSizes_nn(&p);
    blocked = RunCacheBlocked(
        p, C, M4, N8, d.N, beta,
        [&](int64_t r0, int64_t rows, int8_t* buf) {
          // Each A piece starts at column r0 of the stored A', whose leading dimension is M.
          reorderA_tn_l2(A + r0, buf, &p, rows, d.K, d.M);
        },
        [&](int64_t c0, int64_t cols, int8_t* buf) {
          reorderB_tn_l2(B + c0, buf, &p, d.K, d.N, cols);
        },
        [&](int64_t r0, int64_t c0, int64_t rows, int64_t cols, const int8_t* a,
            const int8_t* b) {
          // Writes the block at row r0, column c0 of C, whose row stride is N.
          ComputeL2_tn_reorder(a, b, C + r0 * d.N + c0, &p, M4, d.N, d.K, rows, cols);
        });
  }
  if (blocked) {
    TnEdges(d, A, B, C, beta);
  } else {
    // Used when blocking was not tried or RunCacheBlocked returned false; it computes the whole
    // product from the original arguments. The allocation tests check that this stays exact when a
    // buffer is refused.
    TnKernel<1>(M, N, K, A, B, C, beta);
  }
}

}  // namespace vanto_blas_quanti

using vanto_blas_quanti::KernelChoice;

extern "C" {

// alpha is ignored; the result is A'.B + beta.C.
void vanto_i8_i32_gemm_tn_instrics_kernel(int M, int N, int K, int /*alpha*/, const int8_t* A,
                                          const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::TnKernel<1>(M, N, K, A, B, C, beta);
}

// Takes no alpha or beta: beta 0 makes this overwrite C.
void vanto_i8_i32_gemm_tn_assmble_kernel(int M, int N, int K, const int8_t* A,
                                         const int8_t* B, int32_t* C) {
  vanto_blas_quanti::TnAssembly(M, N, K, A, B, C, 0);
}

void vanto_i8_i32_gemm_tn_cache_kernel(int M, int N, int K, const int8_t* A, const int8_t* B,
                                       int32_t* C) {
  vanto_blas_quanti::TnCacheBlocked(M, N, K, A, B, C, 0);
}

void vanto_i8_i32_gemm_tt_instrics_kernel(int M, int N, int K, int alpha, const int8_t* A,
                                          const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::TtKernel<1>(M, N, K, A, B, C, alpha, beta);
}

void vanto_i8_i32_gemm_tt_assmble_kernel(int M, int N, int K, int alpha, const int8_t* A,
                                         const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::TtKernel<2>(M, N, K, A, B, C, alpha, beta);
}

void vanto_i8_i32_gemm_tt_kernel(int M, int N, int K, int alpha, const int8_t* A,
                                 const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::Dims d;
  if (!vanto_blas_quanti::Normalize(M, N, K, &d)) return;
  // With K 0 no copy is needed, and the intrinsics kernel below gives the beta-only update.
  auto* transposed = d.K == 0 ? nullptr
                              : static_cast<int8_t*>(vanto_blas_quanti::QuantiMalloc(
                                    static_cast<std::size_t>(d.M * d.K)));
  if (transposed == nullptr) {
    vanto_i8_i32_gemm_tt_instrics_kernel(M, N, K, alpha, A, B, C, beta);
    return;
  }
  // Rewrites A' (stored K x M) as A stored M x K, which turns the call into the nt layout.
  for (int64_t m = 0; m < d.M; ++m)
    for (int64_t k = 0; k < d.K; ++k) transposed[m * d.K + k] = A[k * d.M + m];
  // alpha and beta pass through int8_t here, so only values in -128..127 arrive unchanged.
  vanto_i8_i32_gemm_nt_neon(M, N, K, static_cast<int8_t>(alpha), transposed, B,
                            static_cast<int8_t>(beta), C);
  vanto_blas_quanti::QuantiFree(transposed);
}

void vanto_i8_i32_gemm_tn_aarch64(int M, int N, int K, int8_t alpha, const int8_t* A,
                                  const int8_t* B, int8_t beta, int32_t* C) {
  vanto_i8_i32_gemm_tn_instrics_kernel(M, N, K, alpha, A, B, C, beta);
}

void vanto_i8_i32_gemm_tt_aarch64(int M, int N, int K, int8_t alpha, const int8_t* A,
                                  const int8_t* B, int8_t beta, int32_t* C) {
  vanto_i8_i32_gemm_tt_instrics_kernel(M, N, K, alpha, A, B, C, beta);
}

void vanto_i8_i32_gemm_tn_neon(int M, int N, int K, int8_t alpha, const int8_t* A,
                               const int8_t* B, int8_t beta, int32_t* C) {
  // ChooseTnKernel above returns only intrinsics, cache-blocked or assembly; kSingleRow shares the
  // intrinsics path to complete the switch. alpha reaches only the intrinsics kernel, which
  // ignores it.
  switch (vanto_blas_quanti::ChooseTnKernel(M, N, K)) {
    case KernelChoice::kIntrinsics:
    case KernelChoice::kSingleRow:
      return vanto_i8_i32_gemm_tn_instrics_kernel(M, N, K, alpha, A, B, C, beta);
    case KernelChoice::kCacheBlocked:
      return vanto_blas_quanti::TnCacheBlocked(M, N, K, A, B, C, beta);
    case KernelChoice::kAssembly:
      return vanto_blas_quanti::TnAssembly(M, N, K, A, B, C, beta);
  }
}

// Goes through the transposing tt_kernel, which uses the nt dispatcher or, when K is 0 or the copy
// cannot be allocated, the intrinsics kernel.
void vanto_i8_i32_gemm_tt_neon(int M, int N, int K, int8_t alpha, const int8_t* A,
                               const int8_t* B, int8_t beta, int32_t* C) {
  vanto_i8_i32_gemm_tt_kernel(M, N, K, alpha, A, B, C, beta);
}

}  // extern "C"
