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

// The first n (< 4) floats of p, `fill` after.
inline float32x4_t LoadPart(const float* p, uint32_t n, float fill = 0.0f) {
  float lanes[4] = {fill, fill, fill, fill};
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

// Bit patterns of negative floats, which order like their values' magnitudes
// (-0 lowest, -inf highest); +0 and the positive NaNs lie below them all,
// the negative NaNs above -inf.
constexpr uint32_t kMinus64Bits = 0xc2800000u;   // -64.0f
constexpr uint32_t kMinus87Bits = 0xc2ae0000u;   // -87.0f
constexpr uint32_t kMinusInfBits = 0xff800000u;  // -inf

// ExpOfDifference for a row whose differences x - m are +-0, negative or
// NaN (m the maximum), without its range check: ExpInRangeF32x4 of the
// difference, clamped at -64 by one unsigned minimum of the patterns.
// `patterns` keeps the largest pattern seen; at most kFastBound<kClamp>
// means every lane was in ExpInRangeF32x4's range (or a positive NaN, NaN
// either way) and the results equal ExpOfDifference's; above it, a lane
// needs the full treatment (below -87 unclamped, or a negative NaN, which
// the minimum would turn into -64).
template <bool kClamp>
constexpr uint32_t kFastBound = kClamp ? kMinusInfBits : kMinus87Bits;

template <bool kClamp>
inline float32x4_t FastExpOfDifference(float32x4_t x, float32x4_t m, uint32x4_t* patterns) {
  uint32x4_t d = vreinterpretq_u32_f32(vsubq_f32(x, m));
  *patterns = vmaxq_u32(*patterns, d);
  if (kClamp) d = vminq_u32(d, vdupq_n_u32(kMinus64Bits));
  return vrt::ExpInRangeF32x4(vreinterpretq_f32_u32(d));
}

// y[j] = exp_of(x[j]) four lanes at a time, and their sum. A non-null
// `ahead` (n floats, the row to come) is prefetched meanwhile, so the next
// pass over it finds it in the cache instead of waiting on memory.
template <typename ExpOf>
inline float ExpRowWith(const float* x, float* y, uint32_t n, float max, const float* ahead,
                        ExpOf exp_of) {
  // One running sum, one addition on its chain per eight elements: a second
  // sum would not stay in a register beside the exp's constants.
  float32x4_t s0 = vdupq_n_f32(0.0f);
  uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    if (ahead != nullptr) __builtin_prefetch(ahead + j);
    const float32x4_t e0 = exp_of(vld1q_f32(x + j));
    const float32x4_t e1 = exp_of(vld1q_f32(x + j + 4));
    vst1q_f32(y + j, e0);
    vst1q_f32(y + j + 4, e1);
    s0 = vaddq_f32(s0, vaddq_f32(e0, e1));
  }
  for (; j < n; j += 4) {
    const uint32_t part = n - j < 4 ? n - j : 4;
    // Lanes past the row are exp(max - max), kept out of the sum.
    StorePart(y + j, exp_of(LoadPart(x + j, part, max)), part);
    s0 = vaddq_f32(s0, LoadPart(y + j, part));
  }
  return vaddvq_f32(s0);
}

// ExpRow, prefetching `ahead` (see ExpRowWith): the fast form first, done
// again in full in the rare row that needs it.
template <bool kClamp>
float ExpRowOf(const float* x, float* y, uint32_t n, float max, const float* ahead) {
  const float32x4_t m = vdupq_n_f32(max);
  uint32x4_t patterns = vdupq_n_u32(0);
  const float sum = ExpRowWith(x, y, n, max, ahead, [m, &patterns](float32x4_t v) {
    return FastExpOfDifference<kClamp>(v, m, &patterns);
  });
  if (vmaxvq_u32(patterns) <= kFastBound<kClamp>) return sum;
  return ExpRowWith(x, y, n, max, nullptr,
                    [m](float32x4_t v) { return ExpOfDifference<kClamp>(v, m); });
}

float ExpRowAhead(const float* x, float* y, uint32_t n, float max, bool clamp_at_minus_64,
                  const float* ahead) {
  return clamp_at_minus_64 ? ExpRowOf<true>(x, y, n, max, ahead)
                           : ExpRowOf<false>(x, y, n, max, ahead);
}

}  // namespace

float RowMax(const float* x, uint32_t n) {
  // Four running maxima, each step taking the larger of two loads first:
  // short dependency chains. The order of the comparisons differs from a
  // scan only on ties of -0 and +0, where exp(x - max) is the same.
  float32x4_t m0 = vdupq_n_f32(x[0]), m1 = m0, m2 = m0, m3 = m0;
  uint32_t j = 0;
  for (; j + 32 <= n; j += 32) {
    m0 = Greater(m0, Greater(vld1q_f32(x + j), vld1q_f32(x + j + 4)));
    m1 = Greater(m1, Greater(vld1q_f32(x + j + 8), vld1q_f32(x + j + 12)));
    m2 = Greater(m2, Greater(vld1q_f32(x + j + 16), vld1q_f32(x + j + 20)));
    m3 = Greater(m3, Greater(vld1q_f32(x + j + 24), vld1q_f32(x + j + 28)));
  }
  for (; j + 4 <= n; j += 4) m0 = Greater(m0, vld1q_f32(x + j));
  float lanes[16];
  vst1q_f32(lanes, m0);
  vst1q_f32(lanes + 4, m1);
  vst1q_f32(lanes + 8, m2);
  vst1q_f32(lanes + 12, m3);
  float result = x[0];
  for (float v : lanes) {
    if (v > result) result = v;
  }
  for (; j < n; ++j) {
    if (x[j] > result) result = x[j];
  }
  return result;
}

float ExpRow(const float* x, float* y, uint32_t n, float max, bool clamp_at_minus_64) {
  return ExpRowAhead(x, y, n, max, clamp_at_minus_64, nullptr);
}

void ScaleRow(float* y, uint32_t n, float scale) {
  const float32x4_t s = vdupq_n_f32(scale);
  uint32_t j = 0;
  for (; j + 16 <= n; j += 16) {
    for (uint32_t k = 0; k < 16; k += 4) vst1q_f32(y + j + k, vmulq_f32(vld1q_f32(y + j + k), s));
  }
  for (; j + 4 <= n; j += 4) vst1q_f32(y + j, vmulq_f32(vld1q_f32(y + j), s));
  for (; j < n; ++j) y[j] *= scale;
}

void SoftmaxRow(const float* x, float* y, uint32_t n, bool clamp_at_minus_64) {
  SoftmaxRows(x, y, 1, n, clamp_at_minus_64);
}

void SoftmaxRows(const float* x, float* y, uint32_t rows, uint32_t n, bool clamp_at_minus_64) {
  for (uint32_t r = 0; r < rows; ++r, x += n, y += n) {
    const float* ahead = r + 1 < rows ? x + n : nullptr;
    const float sum = ExpRowAhead(x, y, n, RowMax(x, n), clamp_at_minus_64, ahead);
    ScaleRow(y, n, 1.0f / sum);
  }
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
