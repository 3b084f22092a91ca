/*
 * Implements the float32 row kernels of the normalisation layers. The first three public rows
 * choose between a copy compiled for AVX2 and FMA and a plain loop, using a run-time check cached
 * on first use. Both do the same std::fma per element in the same order, so the choice changes
 * speed and not the result. The lane forms use four-lane vector operations from vrt/neon.h and
 * keep sixteen partial sums. Their results can therefore differ from an in-order sum once a row
 * holds sixteen or more elements.
 */
#include "layer/batchnormalization_kernel.h"

#include <cmath>

#include "vrt/neon.h"

#if defined(__x86_64__)
// Only the functions marked with this are compiled for AVX2 and FMA; they must run only after
// HasFma confirms the CPU has both, since a CPU without them would stop on an illegal instruction.
#define VRT_FMA_TARGET __attribute__((target("avx2,fma")))
#else
#define VRT_FMA_TARGET
#endif

namespace vanto {
namespace dnn {
namespace norm {
namespace {

// Blocks of eight independent fused steps (one vector instruction where the
// target has FMA), then the tail; every element is one std::fma.
VRT_FMA_TARGET void ScaleShiftVector(const float* __restrict x, float* __restrict y, int64_t n,
                                     float inv, float mean, float scale, float bias) {
  int64_t i = 0;
  // The eight inner steps do not depend on one another, which lets the compiler pack them into one
  // vector instruction without changing any element's result.
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) y[i + k] = std::fma(inv, (x[i + k] - mean) * scale, bias);
  }
  for (; i < n; ++i) y[i] = std::fma(inv, (x[i] - mean) * scale, bias);
}

VRT_FMA_TARGET void AxpbVector(const float* __restrict x, float* __restrict y, int64_t n, float a,
                               float b) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) y[i + k] = std::fma(a, x[i + k], b);
  }
  for (; i < n; ++i) y[i] = std::fma(a, x[i], b);
}

// The sum of (x[i] - mean)^2 in index order, one fused step each.
VRT_FMA_TARGET float SquaresFused(const float* x, int64_t n, float mean) {
  float ss = 0.0f;
  // Kept strictly sequential: each step feeds the next sum, so the order and every rounding match
  // the fallback in SquaredDeviations.
  for (int64_t i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    ss = std::fma(d, d, ss);
  }
  return ss;
}

}  // namespace
}  // namespace norm
}  // namespace dnn
}  // namespace vanto

namespace vanto {
namespace dnn {
namespace norm {
namespace {

bool HasFma() {
#if defined(__x86_64__)
  // The static is initialised once, on the first call, even when threads race to make it; later
  // calls only read the stored answer.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return true;
#endif
}

}  // namespace

void ScaleShiftRow(const float* x, float* y, int64_t n, float inv, float mean, float scale,
                   float bias) {
  if (HasFma()) return ScaleShiftVector(x, y, n, inv, mean, scale, bias);
  for (int64_t i = 0; i < n; ++i) y[i] = std::fma(inv, (x[i] - mean) * scale, bias);
}

float SquaredDeviations(const float* x, int64_t n, float mean) {
  if (HasFma()) return SquaresFused(x, n, mean);
  float ss = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    ss = std::fma(d, d, ss);
  }
  return ss;
}

void AxpbRow(const float* x, float* y, int64_t n, float a, float b) {
  if (HasFma()) return AxpbVector(x, y, n, a, b);
  for (int64_t i = 0; i < n; ++i) y[i] = std::fma(a, x[i], b);
}

namespace {

// The four vectors of running lanes added pairwise: (0 + 2) + (1 + 3), then
// across the lanes.
float AddLanes(float32x4_t s0, float32x4_t s1, float32x4_t s2, float32x4_t s3) {
  return vaddvq_f32(vaddq_f32(vaddq_f32(s0, s2), vaddq_f32(s1, s3)));
}

}  // namespace

float LaneSum(const float* x, int64_t n) {
  float32x4_t s0 = vdupq_n_f32(0.0f), s1 = s0, s2 = s0, s3 = s0;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = vaddq_f32(s0, vld1q_f32(x + i));
    s1 = vaddq_f32(s1, vld1q_f32(x + i + 4));
    s2 = vaddq_f32(s2, vld1q_f32(x + i + 8));
    s3 = vaddq_f32(s3, vld1q_f32(x + i + 12));
  }
  // When n is below sixteen no block ran, so the lanes are skipped and the sum starts from zero in
  // index order. With n = 20, elements 0 to 15 fill the lanes, and elements 16 to 19 are then
  // added one by one.
  float sum = i == 0 ? 0.0f : AddLanes(s0, s1, s2, s3);
  for (; i < n; ++i) sum += x[i];
  return sum;
}

float LaneSquaredDeviations(const float* x, int64_t n, float mean) {
  const float32x4_t m = vdupq_n_f32(mean);
  float32x4_t s0 = vdupq_n_f32(0.0f), s1 = s0, s2 = s0, s3 = s0;
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const float32x4_t d0 = vsubq_f32(vld1q_f32(x + i), m);
    const float32x4_t d1 = vsubq_f32(vld1q_f32(x + i + 4), m);
    const float32x4_t d2 = vsubq_f32(vld1q_f32(x + i + 8), m);
    const float32x4_t d3 = vsubq_f32(vld1q_f32(x + i + 12), m);
    s0 = vfmaq_f32(s0, d0, d0);
    s1 = vfmaq_f32(s1, d1, d1);
    s2 = vfmaq_f32(s2, d2, d2);
    s3 = vfmaq_f32(s3, d3, d3);
  }
  float ss = i == 0 ? 0.0f : AddLanes(s0, s1, s2, s3);
  for (; i < n; ++i) {
    const float d = x[i] - mean;
    ss = std::fma(d, d, ss);
  }
  return ss;
}

void ScaleShiftVectorRow(const float* x, const float* scale, const float* bias, float* y, int64_t n,
                         float mean, float inv) {
  const float32x4_t m = vdupq_n_f32(mean), v = vdupq_n_f32(inv);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t t = vmulq_f32(vsubq_f32(vld1q_f32(x + i), m), v);
    // vfmaq_f32 returns bias + scale x t with one rounding, the same grouping as the tail's
    // std::fma, so an element rounds alike whether it falls in a block of four or in the tail.
    vst1q_f32(y + i, vfmaq_f32(vld1q_f32(bias + i), vld1q_f32(scale + i), t));
  }
  for (; i < n; ++i) y[i] = std::fma(scale[i], (x[i] - mean) * inv, bias[i]);
}

}  // namespace norm
}  // namespace dnn
}  // namespace vanto
