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

// One block of R rows by C columns over k depth steps.
// Packed A: R >= 4 reads R / 4 groups of 4 rows, group q at a + 4 * k * q;
// R < 4 reads one group of R rows. Packed B: one group of C columns.
// kMultiplyFirst: the first step multiplies instead of adding to +0.
template <int R, int C, bool kMultiplyFirst>
void Block(int64_t k, float alpha, const float* a, const float* b, float* c, int64_t ldc) {
  if constexpr (R >= 4) {
    constexpr int Q = R / 4;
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
      if (R == kMainPassRows && C == 4 && (l & 1) == 0) {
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
  } else if constexpr (C == 4) {
    // Fewer than 4 rows: the accumulators hold the 4 columns of a row.
    float32x4_t acc[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) acc[r] = vdupq_n_f32(0.0f);
    for (int64_t l = 0; l < k; ++l) {
      const float32x4_t bv = vld1q_f32(b + 4 * l);
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) acc[r] = vfmaq_f32(acc[r], bv, vld1q_dup_f32(a + R * l + r));
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      float sums[4];
      vst1q_f32(sums, acc[r]);
#pragma GCC unroll 16
      for (int j = 0; j < 4; ++j) c[r + j * ldc] = FusedMulAdd(alpha, sums[j], c[r + j * ldc]);
    }
  } else {
    float acc[R][C] = {};
    for (int64_t l = 0; l < k; ++l) {
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int j = 0; j < C; ++j) acc[r][j] = FusedMulAdd(a[R * l + r], b[C * l + j], acc[r][j]);
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
      for (int j = 0; j < C; ++j) c[r + j * ldc] = FusedMulAdd(alpha, acc[r][j], c[r + j * ldc]);
    }
  }
}

// The 16 x 4 block, in passes of kMainPassRows rows.
template <bool kMultiplyFirst>
void MainBlock(int64_t k, float alpha, const float* a, const float* b, float* c, int64_t ldc) {
  for (int pass = 0; pass < 16; pass += kMainPassRows) {
    Block<kMainPassRows, 4, kMultiplyFirst>(k, alpha, a + k * pass, b, c + pass, ldc);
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
      Block<8, 4, false>(k, alpha, a, b, c, ldc);
      a += 8 * k;
      c += 8;
    }
    if (m & 4) {
      Block<4, 4, false>(k, alpha, a, b, c, ldc);
      a += 4 * k;
      c += 4;
    }
  } else {
    for (int64_t i = 0; i < m / 4; ++i, a += 4 * k, c += 4)
      Block<4, C, false>(k, alpha, a, b, c, ldc);
  }
  if (m & 2) {
    Block<2, C, false>(k, alpha, a, b, c, ldc);
    a += 2 * k;
    c += 2;
  }
  if (m & 1) Block<1, C, false>(k, alpha, a, b, c, ldc);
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
