// int8 kernels for an untransposed A: C = A.B (nn, B stored K x N) and
// C = A.B^T (nt, B stored N x K), with their dispatching entries.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "i8_blocking.h"
#include "i8_kernels.h"
#include "i8_neon.h"
#include "vanto_blas/vanto_blas_quanti.h"

namespace vanto_blas_quanti {
namespace {

// ---- nn: 4 x 8 tiles, depth steps of 4 with by-lane multiply-accumulate ----

// Rows 0 .. kRows-1 (kRows 4 or 1) and columns 0 .. n-1 (n <= 8) of the tile
// at A (its first row), B (its first column) and C: C = A.B + beta.C. Depth
// runs in steps of 4 below vec_end (a multiple of 4), then one value at a
// time. kSteps depth steps are unrolled together.
template <int kRows, int kSteps>
void NnTile(const int8_t* A, const int8_t* B, int32_t* C, int64_t N, int64_t K, int64_t vec_end,
            int n, int beta) {
  // Each row keeps its 8 column sums in two 4-lane registers. With beta 0, C is not read at all;
  // otherwise the starting sums are the first n entries of the C row, scaled by beta.
  int32x4_t acc[kRows][2];
  for (int r = 0; r < kRows; ++r) {
    if (beta == 0) {
      acc[r][0] = acc[r][1] = vdupq_n_s32(0);
    } else {
      LoadRow8(C + r * N, n, acc[r]);
      acc[r][0] = ScaleLanes(acc[r][0], beta);
      acc[r][1] = ScaleLanes(acc[r][1], beta);
    }
  }
  // Handles depth values k0 .. k0+3. Four bytes of each A row are widened to 16 bits, and the four
  // B rows at that depth, n columns each, are widened and accumulated through Mac4x8.
  auto step = [&](int64_t k0) {
    int16x4_t q[4];
    if (kRows == 4) {
      WidenQuarters(Load4x4(A + k0, A + K + k0, A + 2 * K + k0, A + 3 * K + k0), q);
    } else {
      // A single row copies its four bytes into a zeroed local buffer, so the 8-byte load never
      // reads past them.
      int8_t row[8] = {};
      std::memcpy(row, A + k0, 4);
      q[0] = vget_low_s16(vmovl_s8(vld1_s8(row)));
    }
    const int8_t* b = B + k0 * N;
    const int16x8_t rows[4] = {Load8Widened(b, n), Load8Widened(b + N, n),
                               Load8Widened(b + 2 * N, n), Load8Widened(b + 3 * N, n)};
    Mac4x8<true, kRows>(acc, q, rows);
  };
  ForEachDepthQuad<kSteps>(vec_end, step);
  // Takes the depth values from vec_end on, one at a time. With K = 10 and vec_end = 8 these are k
  // = 8 and 9; when vec_end is a multiple of 8 there can be up to 7 of them.
  for (int64_t k = vec_end; k < K; ++k) {
    const int16x8_t b = Load8Widened(B + k * N, n);
    for (int r = 0; r < kRows; ++r) MacRow8(acc[r], b, A[r * K + k]);
  }
  for (int r = 0; r < kRows; ++r) StoreRow8(C + r * N, n, acc[r]);
}

// The 4 x 8 tiles of the rows below M4 and the columns below N8.
template <int kSteps>
void NnBody(const Dims& d, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  // For M = 10, N = 20, K = 6 this gives M4 = 8, N8 = 16 and K4 = 4, so the tiles cover rows 0 ..
  // 7 and columns 0 .. 15.
  const int64_t M4 = RoundDown(d.M, 4), N8 = RoundDown(d.N, 8), K4 = RoundDown(d.K, 4);
  for (int64_t i0 = 0; i0 < M4; i0 += 4)
    for (int64_t j0 = 0; j0 < N8; j0 += 8)
      NnTile<4, kSteps>(A + i0 * d.K, B + j0, C + i0 * d.N + j0, d.N, d.K, K4, 8, beta);
}

// Everything but the body: the column edge of the rows below M4 (through
// zero-padded B rows), then the rows from M4 on, one at a time.
void NnEdges(const Dims& d, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  // With M = 10 and N = 20, the n = 4 columns from 16 on are done first for rows 0 .. 7. Then rows
  // 8 and 9 each run column chunks at 0, 8 and 16, of widths 8, 8 and 4. None of these overlap the
  // body, so each element of C sees beta once.
  const int64_t M4 = RoundDown(d.M, 4), N8 = RoundDown(d.N, 8), K4 = RoundDown(d.K, 4);
  const int n = static_cast<int>(d.N - N8);
  if (n > 0) {
    for (int64_t i0 = 0; i0 < M4; i0 += 4)
      NnTile<4, 1>(A + i0 * d.K, B + N8, C + i0 * d.N + N8, d.N, d.K, K4, n, beta);
  }
  for (int64_t i = M4; i < d.M; ++i) {
    for (int64_t j0 = 0; j0 < d.N; j0 += 8) {
      NnTile<1, 1>(A + i * d.K, B + j0, C + i * d.N + j0, d.N, d.K, K4,
                   static_cast<int>(std::min<int64_t>(8, d.N - j0)), beta);
    }
  }
}

template <int kSteps>
void NnKernel(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  Dims d;
  // Returns before touching C when M or N is not positive.
  if (!Normalize(M, N, K, &d)) return;
  NnBody<kSteps>(d, A, B, C, beta);
  NnEdges(d, A, B, C, beta);
}

// The blocked path covers only the rows below M4 and the columns below N8, and NnEdges does the
// rest. When the sizes are too small or a buffer cannot be had, RunCacheBlocked has left C
// untouched. The whole product then falls back to NnKernel<1>, and beta is still applied exactly
// once.
void NnCacheBlocked(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C,
                    int beta) {
  Dims d;
  if (!Normalize(M, N, K, &d)) return;
  const int64_t M4 = RoundDown(d.M, 4), N8 = RoundDown(d.N, 8);
  bool blocked = false;
  if (d.K > 0 && M4 > 0 && N8 > 0) {
    BlockParams p;
    // The sizes come from the body extent M4 x N8, not from M and N.
    FindL2BlockSizes_nn(M4, N8, d.K, &p);
    FindL1BlockSizes_nn(&p);
    blocked = RunCacheBlocked(
        p, C, M4, N8, d.N, beta,
        [&](int64_t r0, int64_t rows, int8_t* buf) {
          reorderA_nn_l2(A + r0 * d.K, buf, &p, rows, d.K);
        },
        [&](int64_t c0, int64_t cols, int8_t* buf) {
          // B is stored K x N, so a column block starts c0 bytes into each row, and each row is
          // ldb = N bytes long.
          reorderB_nn_l2(B + c0, buf, &p, d.K, d.N, cols);
        },
        [&](int64_t r0, int64_t c0, int64_t rows, int64_t cols, const int8_t* a,
            const int8_t* b) {
          ComputeL2_nn_reorder(a, b, C + r0 * d.N + c0, &p, M4, d.N, d.K, rows, cols);
        });
  }
  if (blocked) {
    NnEdges(d, A, B, C, beta);
  } else {
    NnKernel<1>(M, N, K, A, B, C, beta);
  }
}

// ---- nt: k-lane dot products, depth steps of 8 ------------------------------

// The kRows x kCols tile at A (its first row), B (its first stored row) and
// C: C = A.B^T + beta.C. The depth rest below 8 goes through zero-filled rows.
// kSteps depth steps are unrolled together.
template <int kRows, int kCols, int kSteps = 1>
void NtTile(const int8_t* A, const int8_t* B, int32_t* C, int64_t N, int64_t K, int beta) {
  // The sums start at zero; beta is applied per element only when the tile is stored.
  int32x4_t acc[kRows][kCols];
  for (auto& row : acc)
    for (auto& lane : row) lane = vdupq_n_s32(0);
  // One 8-deep slice: 8 bytes of each A row and of each B row are widened and combined lane by
  // lane with MacLanes8. The strides let the same code read the matrices (stride K) or the
  // zero-filled rest buffers (stride 8).
  auto step = [&](const int8_t* a, int64_t a_stride, const int8_t* b, int64_t b_stride) {
    int16x8_t a_rows[kRows];
    for (int r = 0; r < kRows; ++r) a_rows[r] = vmovl_s8(vld1_s8(a + r * a_stride));
    for (int c = 0; c < kCols; ++c) {
      const int16x8_t b_row = vmovl_s8(vld1_s8(b + c * b_stride));
      for (int r = 0; r < kRows; ++r) acc[r][c] = MacLanes8(acc[r][c], a_rows[r], b_row);
    }
  };
  const int64_t K8 = RoundDown(K, 8);
  int64_t k0 = 0;
  // With K = 40 and kSteps = 2, the unrolled loop runs k0 = 0 and 16, and the loop below picks up
  // k0 = 32.
  for (; k0 + 8 * kSteps <= K8; k0 += 8 * kSteps)
    for (int s = 0; s < kSteps; ++s) step(A + k0 + 8 * s, K, B + k0 + 8 * s, K);
  for (; k0 < K8; k0 += 8) step(A + k0, K, B + k0, K);
  // The rest of 1 .. 7 bytes is copied into zeroed buffers, so the full 8-byte step adds only zero
  // products past it; for K = 13 the rest is 5.
  if (const int64_t rest = K - K8; rest > 0) {
    int8_t a_rest[kRows][8] = {};
    int8_t b_rest[kCols][8] = {};
    for (int r = 0; r < kRows; ++r)
      std::memcpy(a_rest[r], A + r * K + K8, static_cast<std::size_t>(rest));
    for (int c = 0; c < kCols; ++c)
      std::memcpy(b_rest[c], B + c * K + K8, static_cast<std::size_t>(rest));
    step(a_rest[0], 8, b_rest[0], 8);
  }
  // ReduceLanes sums the four lanes. A nonzero beta folds in the old C value through WrapScaleAdd.
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      int32_t* out = C + r * N + c;
      *out = beta == 0 ? static_cast<int32_t>(ReduceLanes(acc[r][c]))
                       : WrapScaleAdd(ReduceLanes(acc[r][c]), beta, *out);
    }
  }
}

// The 2 x 4 tiles of the rows below M2 and the columns below N4.
template <int kSteps>
void NtBody(const Dims& d, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  const int64_t M2 = RoundDown(d.M, 2), N4 = RoundDown(d.N, 4);
  for (int64_t i0 = 0; i0 < M2; i0 += 2)
    for (int64_t j0 = 0; j0 < N4; j0 += 4)
      NtTile<2, 4, kSteps>(A + i0 * d.K, B + j0 * d.K, C + i0 * d.N + j0, d.N, d.K, beta);
}

// The single columns from N4 on of each row pair, then the last row of an
// odd M in column groups of 4 and single columns.
void NtEdges(const Dims& d, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  // For M = 5 and N = 7: row pairs 0-1 and 2-3 get columns 4, 5 and 6 through 2 x 1 tiles. Row 4
  // gets columns 0 .. 3 through a 1 x 4 tile and columns 4 .. 6 through 1 x 1 tiles.
  const int64_t M2 = RoundDown(d.M, 2), N4 = RoundDown(d.N, 4);
  for (int64_t i0 = 0; i0 < M2; i0 += 2)
    for (int64_t j = N4; j < d.N; ++j)
      NtTile<2, 1>(A + i0 * d.K, B + j * d.K, C + i0 * d.N + j, d.N, d.K, beta);
  if (M2 < d.M) {
    const int8_t* a = A + M2 * d.K;
    int32_t* c = C + M2 * d.N;
    for (int64_t j0 = 0; j0 < N4; j0 += 4) NtTile<1, 4>(a, B + j0 * d.K, c + j0, d.N, d.K, beta);
    for (int64_t j = N4; j < d.N; ++j) NtTile<1, 1>(a, B + j * d.K, c + j, d.N, d.K, beta);
  }
}

template <int kSteps>
void NtKernel(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  Dims d;
  if (!Normalize(M, N, K, &d)) return;
  NtBody<kSteps>(d, A, B, C, beta);
  NtEdges(d, A, B, C, beta);
}

// Same split and fallback as NnCacheBlocked, on a grain of 2 rows by 4 columns. FindBlockSizes_nt
// fills all six block fields, so no separate L1 step follows.
void NtCacheBlocked(int M, int N, int K, const int8_t* A, const int8_t* B, int32_t* C,
                    int beta) {
  Dims d;
  if (!Normalize(M, N, K, &d)) return;
  const int64_t M2 = RoundDown(d.M, 2), N4 = RoundDown(d.N, 4);
  bool blocked = false;
  if (d.K > 0 && M2 > 0 && N4 > 0) {
    BlockParams p;
    FindBlockSizes_nt(M2, N4, d.K, &p);
    blocked = RunCacheBlocked(
        p, C, M2, N4, d.N, beta,
        [&](int64_t r0, int64_t rows, int8_t* buf) {
          reorderA_nt_l2(A + r0 * d.K, buf, &p, rows, d.K);
        },
        [&](int64_t c0, int64_t cols, int8_t* buf) {
          // B is stored N x K, so the column block begins at stored row c0.
          reorderB_nt_l2(B + c0 * d.K, buf, &p, d.K, cols);
        },
        [&](int64_t r0, int64_t c0, int64_t rows, int64_t cols, const int8_t* a,
            const int8_t* b) {
          Compute_nt_L2_reorder(a, b, C + r0 * d.N + c0, &p, d.N, rows, cols);
        });
  }
  if (blocked) {
    NtEdges(d, A, B, C, beta);
  } else {
    NtKernel<1>(M, N, K, A, B, C, beta);
  }
}

}  // namespace

// With beta 0 the rows are set to zero without reading C; otherwise each entry becomes
// WrapScaleAdd(0, beta, entry).
void ScaleBlock(int32_t* C, int64_t rows, int64_t cols, int64_t ldc, int beta) {
  for (int64_t i = 0; i < rows; ++i) {
    int32_t* row = C + i * ldc;
    if (beta == 0) {
      std::fill(row, row + cols, 0);
    } else {
      for (int64_t j = 0; j < cols; ++j) row[j] = WrapScaleAdd(0, beta, row[j]);
    }
  }
}

// The tests run in order: first a single row with K and N above 7, then any small dimension, then
// the cache-blocked bounds. The sum is taken in 64 bits so it cannot overflow int. For M = 200, N
// = 300, K = 160 every bound holds but the sum is 660, not above 670, so kAssembly is picked.
KernelChoice ChooseNnKernel(int M, int N, int K) {
  if (K > 7 && N > 7 && M == 1) return KernelChoice::kSingleRow;
  if (K < 4 || N < 8 || M < 4) return KernelChoice::kIntrinsics;
  if (M > 115 && K > 148 && N > 255 && int64_t{M} + N + K > 670)
    return KernelChoice::kCacheBlocked;
  return KernelChoice::kAssembly;
}

// M <= 1 here also takes M of 0 or below, which is why the nt entry checks M before its single-row
// call. For M = 171, N = 141, K = 111 the sum is 423, not above 550, so the choice is kAssembly.
KernelChoice ChooseNtKernel(int M, int N, int K) {
  if (M <= 1 && K > 7 && N > 3) return KernelChoice::kSingleRow;
  if (M <= 1 || K < 8 || N < 4) return KernelChoice::kIntrinsics;
  if (M > 170 && K > 110 && N > 140 && int64_t{M} + N + K > 550)
    return KernelChoice::kCacheBlocked;
  return KernelChoice::kAssembly;
}

// vec_end is K8 rather than K4, so quads run only below a multiple of 8 and up to 7 trailing depth
// values go one at a time. For K = 15 that means quads at 0 and 4, then k = 8 .. 14 singly.
void NnSingleRow(int N, int K, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  Dims d;
  if (!Normalize(1, N, K, &d)) return;
  const int64_t K8 = RoundDown(d.K, 8);
  for (int64_t j0 = 0; j0 < d.N; j0 += 8) {
    NnTile<1, 1>(A, B + j0, C + j0, d.N, d.K, K8,
                 static_cast<int>(std::min<int64_t>(8, d.N - j0)), beta);
  }
}

void NtSingleRow(int N, int K, const int8_t* A, const int8_t* B, int32_t* C, int beta) {
  Dims d;
  if (!Normalize(1, N, K, &d)) return;
  // Each output column is one dot product of A with stored row j of B.
  for (int64_t j = 0; j < d.N; ++j) NtTile<1, 1>(A, B + j * d.K, C + j, d.N, d.K, beta);
}

}  // namespace vanto_blas_quanti

using vanto_blas_quanti::KernelChoice;

extern "C" {

// None of these entries use the alpha argument; the result is A.B + beta.C in the named layout.
void vanto_i8_i32_gemm_nn_instrics_kernel(int M, int N, int K, int /*alpha*/, const int8_t* A,
                                          const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::NnKernel<1>(M, N, K, A, B, C, beta);
}

void vanto_i8_i32_gemm_nn_assmble_kernel(int M, int N, int K, int /*alpha*/, const int8_t* A,
                                         const int8_t* B, int32_t* C, int beta) {
  // Same C++ tile code as the intrinsics entry, with two depth quads unrolled per step.
  vanto_blas_quanti::NnKernel<2>(M, N, K, A, B, C, beta);
}

void vanto_i8_i32_gemm_nn_cache_kernel(int M, int N, int K, int /*alpha*/, const int8_t* A,
                                       const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::NnCacheBlocked(M, N, K, A, B, C, beta);
}

void vanto_i8_i32_gemm_nt_instrics_kernel(int M, int N, int K, int /*alpha*/, const int8_t* A,
                                          const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::NtKernel<1>(M, N, K, A, B, C, beta);
}

void vanto_i8_i32_gemm_nt_assmble_kernel(int M, int N, int K, int /*alpha*/, const int8_t* A,
                                         const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::NtKernel<2>(M, N, K, A, B, C, beta);
}

void vanto_i8_i32_gemm_nt_cache_kernel(int M, int N, int K, int /*alpha*/, const int8_t* A,
                                       const int8_t* B, int32_t* C, int beta) {
  vanto_blas_quanti::NtCacheBlocked(M, N, K, A, B, C, beta);
}

// beta is 0, so C is overwritten; for any positive M only the first row of A and of C is used.
void vanto_i8_i32_gemm_nn_m1_kernel(int M, int N, int K, const int8_t* A, const int8_t* B,
                                    int32_t* C) {
  if (M <= 0) return;
  vanto_blas_quanti::NnSingleRow(N, K, A, B, C, 0);
}

void vanto_i8_i32_gemm_nt_m1_kernel(int M, int N, int K, const int8_t* A, const int8_t* B,
                                    int32_t* C) {
  if (M <= 0) return;
  vanto_blas_quanti::NtSingleRow(N, K, A, B, C, 0);
}

// Each y[t] is the dot product of the depth-contiguous row t of X with v. Depth below K8 goes four
// bytes at a time through zeroed 8-byte buffers and a widening multiply-accumulate, and the rest
// goes one value at a time.
void vanto_i8_i32_colmajor_nn_m1_kernel(int N, int stride, int K, const int8_t* X,
                                        const int8_t* v, int32_t* y) {
  if (N <= 0) return;
  // A negative K is taken as depth 0, which gives y[t] = 0.
  const int64_t depth = std::max(K, 0);
  const int64_t K8 = vanto_blas_quanti::RoundDown(depth, 8);
  for (int64_t t = 0; t < N; ++t) {
    const int8_t* x = X + t * depth;
    int32x4_t acc = vdupq_n_s32(0);
    for (int64_t k0 = 0; k0 < K8; k0 += 4) {
      int8_t xs[8] = {}, vs[8] = {};
      std::memcpy(xs, x + k0, 4);
      std::memcpy(vs, v + k0, 4);
      acc = vmlal_s16(acc, vget_low_s16(vmovl_s8(vld1_s8(xs))),
                      vget_low_s16(vmovl_s8(vld1_s8(vs))));
    }
    // The sum is kept unsigned, so overflow wraps with defined behavior before the cast back to
    // int32.
    uint32_t sum = vanto_blas_quanti::ReduceLanes(acc);
    for (int64_t k = K8; k < depth; ++k) {
      sum += static_cast<uint32_t>(x[k] * v[K8 + (k - K8) * stride]);
    }
    y[t] = static_cast<int32_t>(sum);
  }
}

// The int8 beta is widened to int. This entry always takes the intrinsics kernel and does no
// dispatch.
void vanto_i8_i32_gemm_nn_aarch64(int M, int N, int K, int8_t alpha, const int8_t* A,
                                  const int8_t* B, int8_t beta, int32_t* C) {
  vanto_i8_i32_gemm_nn_instrics_kernel(M, N, K, alpha, A, B, C, beta);
}

void vanto_i8_i32_gemm_nt_aarch64(int M, int N, int K, int8_t alpha, const int8_t* A,
                                  const int8_t* B, int8_t beta, int32_t* C) {
  vanto_i8_i32_gemm_nt_instrics_kernel(M, N, K, alpha, A, B, C, beta);
}

// Unlike the m1 entries, the single-row path here passes beta through.
void vanto_i8_i32_gemm_nn_neon(int M, int N, int K, int8_t alpha, const int8_t* A,
                               const int8_t* B, int8_t beta, int32_t* C) {
  switch (vanto_blas_quanti::ChooseNnKernel(M, N, K)) {
    case KernelChoice::kSingleRow:
      return vanto_blas_quanti::NnSingleRow(N, K, A, B, C, beta);
    case KernelChoice::kIntrinsics:
      return vanto_i8_i32_gemm_nn_instrics_kernel(M, N, K, alpha, A, B, C, beta);
    case KernelChoice::kCacheBlocked:
      return vanto_i8_i32_gemm_nn_cache_kernel(M, N, K, alpha, A, B, C, beta);
    case KernelChoice::kAssembly:
      return vanto_i8_i32_gemm_nn_assmble_kernel(M, N, K, alpha, A, B, C, beta);
  }
}

void vanto_i8_i32_gemm_nt_neon(int M, int N, int K, int8_t alpha, const int8_t* A,
                               const int8_t* B, int8_t beta, int32_t* C) {
  switch (vanto_blas_quanti::ChooseNtKernel(M, N, K)) {
    case KernelChoice::kSingleRow:
      // NtSingleRow normalizes with M = 1, so without this check an M of 0 or below would still
      // write a row.
      if (M < 1) return;
      return vanto_blas_quanti::NtSingleRow(N, K, A, B, C, beta);
    case KernelChoice::kIntrinsics:
      return vanto_i8_i32_gemm_nt_instrics_kernel(M, N, K, alpha, A, B, C, beta);
    case KernelChoice::kCacheBlocked:
      return vanto_i8_i32_gemm_nt_cache_kernel(M, N, K, alpha, A, B, C, beta);
    case KernelChoice::kAssembly:
      return vanto_i8_i32_gemm_nt_assmble_kernel(M, N, K, alpha, A, B, C, beta);
  }
}

}  // extern "C"
