#include "layer/softmax_kernel.h"

#include <cstring>

#include "vrt/neon.h"
#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {
namespace softmax {
namespace {

// Lane-wise `x > m ? x : m`, the scalar scan's comparison.
inline float32x4_t Greater(float32x4_t m, float32x4_t x) {
  return vbslq_f32(vcgtq_f32(x, m), x, m);
}

// The first n (< 4) floats of p, zeros after.
inline float32x4_t LoadPart(const float* p, uint32_t n) {
  float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::memcpy(lanes, p, n * sizeof(float));
  return vld1q_f32(lanes);
}

inline void StorePart(float* p, float32x4_t v, uint32_t n) {
  float lanes[4];
  vst1q_f32(lanes, v);
  std::memcpy(p, lanes, n * sizeof(float));
}

template <bool kClamp>
inline float32x4_t ExpOfDifference(float32x4_t x, float32x4_t m) {
  const float32x4_t d = vsubq_f32(x, m);
  if (!kClamp) return vrt::ExpF32x4(d);
  // Clamped, d is NaN or within [-64, 0] (m is the maximum): no range check.
  const float32x4_t lo = vdupq_n_f32(-64.0f);
  return vrt::ExpInRangeF32x4(vbslq_f32(vcltq_f32(d, lo), lo, d));
}

template <bool kClamp>
float ExpRowOf(const float* x, float* y, uint32_t n, float max) {
  const float32x4_t m = vdupq_n_f32(max);
  float32x4_t s0 = vdupq_n_f32(0.0f), s1 = s0;
  uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const float32x4_t e0 = ExpOfDifference<kClamp>(vld1q_f32(x + j), m);
    const float32x4_t e1 = ExpOfDifference<kClamp>(vld1q_f32(x + j + 4), m);
    vst1q_f32(y + j, e0);
    vst1q_f32(y + j + 4, e1);
    s0 = vaddq_f32(s0, e0);
    s1 = vaddq_f32(s1, e1);
  }
  for (; j < n; j += 4) {
    const uint32_t part = n - j < 4 ? n - j : 4;
    // Lanes past the row are exp(0 - max): kept out of the sum.
    StorePart(y + j, ExpOfDifference<kClamp>(LoadPart(x + j, part), m), part);
    s0 = vaddq_f32(s0, LoadPart(y + j, part));
  }
  return vaddvq_f32(vaddq_f32(s0, s1));
}

}  // namespace

float RowMax(const float* x, uint32_t n) {
  float32x4_t m0 = vdupq_n_f32(x[0]), m1 = m0, m2 = m0, m3 = m0;
  uint32_t j = 0;
  for (; j + 16 <= n; j += 16) {
    m0 = Greater(m0, vld1q_f32(x + j));
    m1 = Greater(m1, vld1q_f32(x + j + 4));
    m2 = Greater(m2, vld1q_f32(x + j + 8));
    m3 = Greater(m3, vld1q_f32(x + j + 12));
  }
  float lanes[16];
  vst1q_f32(lanes, m0);
  vst1q_f32(lanes + 4, m1);
  vst1q_f32(lanes + 8, m2);
  vst1q_f32(lanes + 12, m3);
  float m = x[0];
  for (float v : lanes) {
    if (v > m) m = v;
  }
  for (; j < n; ++j) {
    if (x[j] > m) m = x[j];
  }
  return m;
}

float ExpRow(const float* x, float* y, uint32_t n, float max, bool clamp_at_minus_64) {
  return clamp_at_minus_64 ? ExpRowOf<true>(x, y, n, max) : ExpRowOf<false>(x, y, n, max);
}

void ScaleRow(float* y, uint32_t n, float scale) {
  const float32x4_t s = vdupq_n_f32(scale);
  uint32_t j = 0;
  for (; j + 4 <= n; j += 4) vst1q_f32(y + j, vmulq_f32(vld1q_f32(y + j), s));
  for (; j < n; ++j) y[j] *= scale;
}

void SoftmaxRow(const float* x, float* y, uint32_t n, bool clamp_at_minus_64) {
  const float sum = ExpRow(x, y, n, RowMax(x, n), clamp_at_minus_64);
  ScaleRow(y, n, 1.0f / sum);
}

void SoftmaxColumns(const float* x, float* y, uint32_t c, uint32_t inner) {
  // Blocks of columns small enough for their running maxima and sums to
  // stay in registers and on the stack.
  constexpr uint32_t kBlock = 64;
  float acc[kBlock];
  for (uint32_t p0 = 0; p0 < inner; p0 += kBlock) {
    const uint32_t w = inner - p0 < kBlock ? inner - p0 : kBlock;
    const float* xb = x + p0;
    float* yb = y + p0;
    std::memcpy(acc, xb, w * sizeof(float));
    for (uint32_t k = 1; k < c; ++k) {
      const float* xk = xb + size_t{k} * inner;
      uint32_t p = 0;
      for (; p + 4 <= w; p += 4) vst1q_f32(acc + p, Greater(vld1q_f32(acc + p), vld1q_f32(xk + p)));
      for (; p < w; ++p) {
        if (xk[p] > acc[p]) acc[p] = xk[p];
      }
    }
    // acc holds the maxima; exp(x - max) into y, the sums back into acc.
    float sum[kBlock] = {};
    for (uint32_t k = 0; k < c; ++k) {
      const float* xk = xb + size_t{k} * inner;
      float* yk = yb + size_t{k} * inner;
      for (uint32_t p = 0; p < w; p += 4) {
        const uint32_t part = w - p < 4 ? w - p : 4;
        const float32x4_t m = part == 4 ? vld1q_f32(acc + p) : LoadPart(acc + p, part);
        const float32x4_t xv = part == 4 ? vld1q_f32(xk + p) : LoadPart(xk + p, part);
        const float32x4_t e = ExpOfDifference<false>(xv, m);
        if (part == 4) {
          vst1q_f32(yk + p, e);
        } else {
          StorePart(yk + p, e, part);
        }
        vst1q_f32(sum + p, vaddq_f32(vld1q_f32(sum + p), e));
      }
    }
    for (uint32_t p = 0; p < w; p += 4) {
      vst1q_f32(sum + p, vrt::DivF32x4(vdupq_n_f32(1.0f), vld1q_f32(sum + p)));
    }
    for (uint32_t k = 0; k < c; ++k) {
      float* yk = yb + size_t{k} * inner;
      uint32_t p = 0;
      for (; p + 4 <= w; p += 4)
        vst1q_f32(yk + p, vmulq_f32(vld1q_f32(yk + p), vld1q_f32(sum + p)));
      for (; p < w; ++p) yk[p] = yk[p] * sum[p];
    }
  }
}

}  // namespace softmax
}  // namespace dnn
}  // namespace vanto
