// The single-precision GEMV kernels in NEON intrinsics, for unit strides.
//
// Compiled for FMA on x86 and reached only after the CPU was found to have
// it, so this file holds nothing but the kernels.
#include "vanto_blas/neon_transpose.h"
#include "vanto_blas/vanto_blas_sgemv.h"
#include "vrt/neon.h"

#if !defined(__aarch64__) && !defined(SIMDE_X86_FMA_NATIVE)
#error "the GEMV kernels must be compiled with FMA (-mfma): SIMDe would not fuse vfmaq_f32"
#endif

namespace vanto_blas {
namespace {

using std::int64_t;

inline float FusedMulAdd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

// Outputs of vanto_sgemv_t_neon computed together: four vectors of
// independent dot products keep the multiply-add unit busy.
constexpr int64_t kDotColumns = 16;

}  // namespace

int vanto_sgemv_n_neon(int64_t m, int64_t n, const float* a, int64_t lda, const float* x, float* y,
                       float alpha) {
  // Columns four at a time: each y element still receives its updates in
  // increasing column order.
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* col[4];
    float t[4];
    float32x4_t tv[4];
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
      col[c] = a + (j + c) * lda;
      t[c] = alpha * x[j + c];
      tv[c] = vdupq_n_f32(t[c]);
    }
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      float32x4_t yv = vld1q_f32(y + i);
#pragma GCC unroll 16
      for (int c = 0; c < 4; ++c) yv = vfmaq_f32(yv, vld1q_f32(col[c] + i), tv[c]);
      vst1q_f32(y + i, yv);
    }
    for (; i < m; ++i) {
#pragma GCC unroll 16
      for (int c = 0; c < 4; ++c) y[i] = FusedMulAdd(t[c], col[c][i], y[i]);
    }
  }
  for (; j < n; ++j) {
    const float* col = a + j * lda;
    const float t = alpha * x[j];
    const float32x4_t tv = vdupq_n_f32(t);
    int64_t i = 0;
    for (; i + 4 <= m; i += 4)
      vst1q_f32(y + i, vfmaq_f32(vld1q_f32(y + i), vld1q_f32(col + i), tv));
    for (; i < m; ++i) y[i] = FusedMulAdd(t, col[i], y[i]);
  }
  return 0;
}

int vanto_sgemv_t_neon(int64_t m, int64_t n, const float* a, int64_t lda, const float* x, float* y,
                       float alpha) {
  int64_t j = 0;
  for (; j + kDotColumns <= n; j += kDotColumns) {
    const float* col = a + j * lda;
    // sums[q] lane r: the dot product of column j + 4q + r so far.
    float32x4_t sums[kDotColumns / 4];
#pragma GCC unroll 16
    for (auto& s : sums) s = vdupq_n_f32(0.0f);
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      const float32x4_t xv = vld1q_f32(x + i);
      const float32x4_t xs[4] = {vdupq_laneq_f32(xv, 0), vdupq_laneq_f32(xv, 1),
                                 vdupq_laneq_f32(xv, 2), vdupq_laneq_f32(xv, 3)};
#pragma GCC unroll 16
      for (int64_t q = 0; q < kDotColumns / 4; ++q) {
        const float* base = col + 4 * q * lda + i;
        float32x4_t v[4] = {vld1q_f32(base), vld1q_f32(base + lda), vld1q_f32(base + 2 * lda),
                            vld1q_f32(base + 3 * lda)};
        Transpose4x4(v);  // v[s] lane r: column 4q + r at step i + s
#pragma GCC unroll 16
        for (int s = 0; s < 4; ++s) sums[q] = vfmaq_f32(sums[q], v[s], xs[s]);
      }
    }
    float s[kDotColumns];
#pragma GCC unroll 16
    for (int64_t q = 0; q < kDotColumns / 4; ++q) vst1q_f32(s + 4 * q, sums[q]);
#pragma GCC unroll 16
    for (int64_t r = 0; r < kDotColumns; ++r) {
      for (int64_t t = i; t < m; ++t) s[r] = FusedMulAdd(col[r * lda + t], x[t], s[r]);
      y[j + r] = FusedMulAdd(alpha, s[r], y[j + r]);
    }
  }
  for (; j < n; ++j) {
    const float* col = a + j * lda;
    float s = 0.0f;
    for (int64_t i = 0; i < m; ++i) s = FusedMulAdd(col[i], x[i], s);
    y[j] = FusedMulAdd(alpha, s, y[j]);
  }
  return 0;
}

}  // namespace vanto_blas
