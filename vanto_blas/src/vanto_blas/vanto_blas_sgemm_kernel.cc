// The single-precision GEMM micro-kernel in NEON intrinsics.
//
// This file is compiled for FMA on x86 (SIMDe maps vfmaq_f32 to a fused
// instruction only there) and is reached only after the CPU was found to
// have FMA. It therefore holds nothing but the kernel: no inline function of
// a shared header may be emitted from here.
#include "vanto_blas/vanto_blas_sgemm.h"
#include "vrt/neon.h"

#if !defined(__aarch64__) && !defined(SIMDE_X86_FMA_NATIVE)
#error "the GEMM kernel must be compiled with FMA (-mfma): SIMDe would not fuse vfmaq_f32"
#endif

namespace vanto_blas {
namespace {

using std::int64_t;

inline float FusedMulAdd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

// Rows of the 16 x 4 block computed in one pass over the depth. x86 has 16
// vector registers, too few for the 16 accumulators of a whole block; since
// every element keeps its own order of accumulation, two passes of 8 rows
// give the same bits.
#if defined(__aarch64__)
constexpr int kMainPassRows = 16;
#else
constexpr int kMainPassRows = 8;
#endif

// A block of R >= 4 rows (R / 4 groups of 4 rows of packed A, group q at
// a + 4 * k * q) by 4 columns (one group of packed B) over k depth steps,
// each element accumulated in depth order. kMultiplyFirst: the first step
// multiplies instead of adding to +0.
template <int R, bool kMultiplyFirst>
void WideBlock(int64_t k, float alpha, const float* a, const float* b, float* c, int64_t ldc) {
  constexpr int Q = R / 4;
  constexpr int C = 4;
  float32x4_t acc[Q][C];
  int64_t l = 0;
  if constexpr (kMultiplyFirst) {
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
      const float32x4_t av = vld1q_f32(a + 4 * k * q);
#pragma GCC unroll 16
      for (int j = 0; j < C; ++j) acc[q][j] = vmulq_f32(av, vdupq_n_f32(b[j]));
    }
    l = 1;
  } else {
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
#pragma GCC unroll 16
      for (int j = 0; j < C; ++j) acc[q][j] = vdupq_n_f32(0.0f);
    }
  }
  for (; l < k; ++l) {
    if (R == kMainPassRows && (l & 1) == 0) {
#pragma GCC unroll 16
      for (int q = 0; q < Q; ++q) __builtin_prefetch(a + 4 * k * q + 4 * l + 128, 0, 3);
      __builtin_prefetch(b + C * l + 128, 0, 3);
    }
    float32x4_t av[Q];
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) av[q] = vld1q_f32(a + 4 * k * q + 4 * l);
#pragma GCC unroll 16
    for (int j = 0; j < C; ++j) {
      const float32x4_t bv = vld1q_dup_f32(b + C * l + j);
#pragma GCC unroll 16
      for (int q = 0; q < Q; ++q) acc[q][j] = vfmaq_f32(acc[q][j], av[q], bv);
    }
  }
  const float32x4_t alpha_v = vdupq_n_f32(alpha);
#pragma GCC unroll 16
  for (int j = 0; j < C; ++j) {
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q) {
      float* col = c + j * ldc + 4 * q;
      vst1q_f32(col, vfmaq_f32(vld1q_f32(col), acc[q][j], alpha_v));
    }
  }
}

// Narrow blocks: R rows by C columns with R < 4 or C < 4 (one group of each
// in packed A and B). A single chain of multiply-adds would wait on its own
// latency at every step, so every element keeps kParts independent partial
// sums, depth step l adding into sum l mod kParts, joined at the end as
// (s0 + s1) + (s2 + s3).
constexpr int kParts = 4;

// (s0 + s1) + (s2 + s3), lane by lane or of one value.
inline float32x4_t Join(const float32x4_t (&p)[kParts]) {
  return vaddq_f32(vaddq_f32(p[0], p[1]), vaddq_f32(p[2], p[3]));
}
inline float Join(const float (&p)[kParts]) { return (p[0] + p[1]) + (p[2] + p[3]); }

// Runs step(part, l) for every depth step, part = l mod kParts. Every part
// is a constant after inlining, so the partial sums stay in registers.
template <typename Step>
inline void PartitionedDepth(int64_t k, Step step) {
  static_assert(kParts == 4, "the remainder below takes up to 3 steps");
  int64_t l = 0;
  for (; l + kParts <= k; l += kParts) {
    step(0, l);
    step(1, l + 1);
    step(2, l + 2);
    step(3, l + 3);
  }
  const int64_t rest = k - l;
  if (rest > 0) step(0, l);
  if (rest > 1) step(1, l + 1);
  if (rest > 2) step(2, l + 2);
}

// The sums of a narrow block with one side of 4 lanes: sums[s] holds, lane
// by lane, the 4 elements of `wide` (4 values per depth step) against value
// s of `thin` (S values per step).
template <int S>
inline void VectorSums(int64_t k, const float* wide, const float* thin, float32x4_t (&sums)[S]) {
  float32x4_t acc[S][kParts];
#pragma GCC unroll 4
  for (int s = 0; s < S; ++s) {
#pragma GCC unroll 4
    for (int p = 0; p < kParts; ++p) acc[s][p] = vdupq_n_f32(0.0f);
  }
  PartitionedDepth(k, [&](int p, int64_t l) {
    const float32x4_t v = vld1q_f32(wide + 4 * l);
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s)
      acc[s][p] = vfmaq_f32(acc[s][p], v, vld1q_dup_f32(thin + S * l + s));
  });
#pragma GCC unroll 4
  for (int s = 0; s < S; ++s) sums[s] = Join(acc[s]);
}

template <int R, int C>
void NarrowBlock(int64_t k, float alpha, const float* a, const float* b, float* c, int64_t ldc) {
  static_assert(R < 4 || C < 4, "a narrow block");
  if constexpr (R == 4) {
    // One vector over the 4 rows per column.
    float32x4_t sums[C];
    VectorSums<C>(k, a, b, sums);
    const float32x4_t alpha_v = vdupq_n_f32(alpha);
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) {
      float* col = c + j * ldc;
      vst1q_f32(col, vfmaq_f32(vld1q_f32(col), sums[j], alpha_v));
    }
  } else if constexpr (C == 4) {
    // One vector over the 4 columns per row.
    float32x4_t sums[R];
    VectorSums<R>(k, b, a, sums);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      float row[4];
      vst1q_f32(row, sums[r]);
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) c[r + j * ldc] = FusedMulAdd(alpha, row[j], c[r + j * ldc]);
    }
  } else {
    float acc[R][C][kParts] = {};
    PartitionedDepth(k, [&](int p, int64_t l) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < C; ++j)
          acc[r][j][p] = FusedMulAdd(a[R * l + r], b[C * l + j], acc[r][j][p]);
      }
    });
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
      for (int j = 0; j < C; ++j)
        c[r + j * ldc] = FusedMulAdd(alpha, Join(acc[r][j]), c[r + j * ldc]);
    }
  }
}

// The 16 x 4 block, in passes of kMainPassRows rows.
template <bool kMultiplyFirst>
void MainBlock(int64_t k, float alpha, const float* a, const float* b, float* c, int64_t ldc) {
  for (int pass = 0; pass < 16; pass += kMainPassRows) {
    WideBlock<kMainPassRows, kMultiplyFirst>(k, alpha, a + k * pass, b, c + pass, ldc);
  }
}

// All row blocks of the m rows against one group of C columns of packed B.
template <int C>
void RowBlocks(int64_t m, int64_t k, float alpha, const float* a, const float* b, float* c,
               int64_t ldc) {
  if constexpr (C == 4) {
    for (int64_t i = 0; i < m / 16; ++i, a += 16 * k, c += 16) {
      if (k >= 2) {
        MainBlock<true>(k, alpha, a, b, c, ldc);
      } else {
        MainBlock<false>(k, alpha, a, b, c, ldc);
      }
    }
    if (m & 8) {
      WideBlock<8, false>(k, alpha, a, b, c, ldc);
      a += 8 * k;
      c += 8;
    }
    if (m & 4) {
      WideBlock<4, false>(k, alpha, a, b, c, ldc);
      a += 4 * k;
      c += 4;
    }
  } else {
    for (int64_t i = 0; i < m / 4; ++i, a += 4 * k, c += 4)
      NarrowBlock<4, C>(k, alpha, a, b, c, ldc);
  }
  if (m & 2) {
    NarrowBlock<2, C>(k, alpha, a, b, c, ldc);
    a += 2 * k;
    c += 2;
  }
  if (m & 1) NarrowBlock<1, C>(k, alpha, a, b, c, ldc);
}

}  // namespace

int vanto_sgemm_kernel_neon(int64_t m, int64_t n, int64_t k, float alpha, const float* packed_a,
                            const float* packed_b, float* c, int64_t ldc) {
  const float* b = packed_b;
  for (int64_t g = 0; g < n / 4; ++g, b += 4 * k, c += 4 * ldc) {
    RowBlocks<4>(m, k, alpha, packed_a, b, c, ldc);
  }
  if (n & 2) {
    RowBlocks<2>(m, k, alpha, packed_a, b, c, ldc);
    b += 2 * k;
    c += 2 * ldc;
  }
  if (n & 1) RowBlocks<1>(m, k, alpha, packed_a, b, c, ldc);
  return 0;
}

}  // namespace vanto_blas
