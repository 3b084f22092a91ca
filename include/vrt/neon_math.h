// Elementary functions on four floats at a time, in NEON intrinsics (SIMDe
// on other hosts). Each stays within 2 ulp of the C library's function over
// the whole float range, subnormal inputs and outputs included, and gives
// the library's results on the special values: NaN propagates, and the
// infinities, zeros, overflow and underflow follow the scalar function.
//
//  * ExpF32x4      expf
//  * ExpInRangeF32x4  expf on [-87, 88], and NaN, without the range check
//  * Expm1F32x4    expm1f, exact to 2 ulp near 0 where exp(x) - 1 cancels
//  * LogF32x4      logf
//  * SigmoidF32x4  1 / (1 + expf(-x))
//  * TanhF32x4     tanhf
//
// Fused multiply-adds are written out (vfmaq_f32): they are part of the
// algorithm and the results are the same on every host.
#ifndef VRT_NEON_MATH_H_
#define VRT_NEON_MATH_H_

#include <cstring>

#include "vrt/neon.h"

namespace vrt {

// IEEE single-precision division of four lanes: AArch64 FDIV; SIMDe lacks
// vdivq_f32, so elsewhere the compiler's vector division does it.
inline float32x4_t DivF32x4(float32x4_t a, float32x4_t b) {
#if defined(__aarch64__)
  return vdivq_f32(a, b);
#else
  typedef float Lanes __attribute__((vector_size(16)));
  Lanes n, d;
  std::memcpy(&n, &a, sizeof(n));
  std::memcpy(&d, &b, sizeof(d));
  n /= d;
  std::memcpy(&a, &n, sizeof(a));
  return a;
#endif
}

namespace neon_math_detail {

// x = n ln2 + r with |r| <= ln2 / 2 (a little more where x / ln2 rounds the
// other way); exp(r) and exp(r) - 1 follow from the Taylor series to r^7,
// whose truncation is below 0.05 ulp on that interval.
struct ExpReduced {
  float32x4_t r;
  int32x4_t n;
};

// exp(r) - 1 for |r| <= ln2 / 2 (and a little more): r + r^2 q(r), q the
// Taylor series 1/2! + r/3! + ... + r^5/7! in Estrin's form (three short
// chains instead of one of six dependent steps).
inline float32x4_t ExpMinusOne(float32x4_t r) {
  const float32x4_t r2 = vmulq_f32(r, r);
  const float32x4_t r4 = vmulq_f32(r2, r2);
  const float32x4_t lo = vfmaq_f32(vdupq_n_f32(1.0f / 2.0f), vdupq_n_f32(1.0f / 6.0f), r);
  const float32x4_t mid = vfmaq_f32(vdupq_n_f32(1.0f / 24.0f), vdupq_n_f32(1.0f / 120.0f), r);
  const float32x4_t hi = vfmaq_f32(vdupq_n_f32(1.0f / 720.0f), vdupq_n_f32(1.0f / 5040.0f), r);
  const float32x4_t q = vfmaq_f32(vfmaq_f32(lo, mid, r2), hi, r4);
  return vfmaq_f32(r, q, r2);
}

// exp(r) for |r| <= ln2 / 2 (and a little more): the same Taylor series to
// r^7 in Horner's form, 1 + r (1 + r (1/2! + ... + r / 7!)), one fused step
// each: the last step rounds once near 1, the earlier ones' errors shrink by
// |r| <= 0.35 on their way.
inline float32x4_t ExpOfReduced(float32x4_t r) {
  float32x4_t p = vfmaq_f32(vdupq_n_f32(1.0f / 720.0f), vdupq_n_f32(1.0f / 5040.0f), r);
  p = vfmaq_f32(vdupq_n_f32(1.0f / 120.0f), p, r);
  p = vfmaq_f32(vdupq_n_f32(1.0f / 24.0f), p, r);
  p = vfmaq_f32(vdupq_n_f32(1.0f / 6.0f), p, r);
  p = vfmaq_f32(vdupq_n_f32(1.0f / 2.0f), p, r);
  p = vfmaq_f32(vdupq_n_f32(1.0f), p, r);
  return vfmaq_f32(vdupq_n_f32(1.0f), p, r);
}

inline ExpReduced ReduceExp(float32x4_t x) {
  // Beyond these bounds exp(x) is infinity or rounds to zero; clamping keeps
  // n within [-150, 129]. NaN passes through (both comparisons are false).
  const float32x4_t hi = vdupq_n_f32(89.0f);
  const float32x4_t lo = vdupq_n_f32(-104.0f);
  x = vbslq_f32(vcgtq_f32(x, hi), hi, x);
  x = vbslq_f32(vcltq_f32(x, lo), lo, x);
  const float32x4_t n = vrndnq_f32(vmulq_f32(x, vdupq_n_f32(0x1.715476p+0f)));
  // ln2 in two parts; the fused forms keep r exact to the last bits.
  float32x4_t r = vfmaq_f32(x, vnegq_f32(n), vdupq_n_f32(0x1.62e4p-1f));
  r = vfmaq_f32(r, vnegq_f32(n), vdupq_n_f32(0x1.7f7d1cp-20f));
  return {r, vcvtq_s32_f32(n)};
}

// 2^n for n in [-126, 127].
inline float32x4_t Pow2(int32x4_t n) {
  return vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(n, vdupq_n_s32(127)), 23));
}

// Lanes where x is NaN take x (quietened); the others take y.
inline float32x4_t KeepNaN(float32x4_t x, float32x4_t y) {
  return vbslq_f32(vceqq_f32(x, x), y, vaddq_f32(x, x));
}

}  // namespace neon_math_detail

// exp(x) for x within [-87, 88] or NaN, where 2^round(x / ln2) is a normal
// float: the same results as ExpF32x4 there, without its range check.
inline float32x4_t ExpInRangeF32x4(float32x4_t x) {
  // n = round(x / ln2) lands in the low mantissa bits of z = x / ln2 +
  // 1.5 * 2^23 + 127 (rounded once, fused) as n + 127, the biased exponent
  // of 2^n, which a shift moves straight into place. A NaN x gives a NaN
  // poly, hence a NaN result.
  const float32x4_t shift = vdupq_n_f32(0x1.8p23f + 127.0f);
  const float32x4_t z = vfmaq_f32(shift, x, vdupq_n_f32(0x1.715476p+0f));
  const float32x4_t n = vsubq_f32(z, shift);
  // r = x - n ln2, the constants negated so each step is one fused op.
  float32x4_t r = vfmaq_f32(x, n, vdupq_n_f32(-0x1.62e4p-1f));
  r = vfmaq_f32(r, n, vdupq_n_f32(-0x1.7f7d1cp-20f));
  const float32x4_t scale = vreinterpretq_f32_u32(vshlq_n_u32(vreinterpretq_u32_f32(z), 23));
  return vmulq_f32(scale, neon_math_detail::ExpOfReduced(r));
}

inline float32x4_t ExpF32x4(float32x4_t x) {
  using namespace neon_math_detail;
  // The common case: every lane within [-87, 87] (not NaN either); the four
  // lane masks, narrowed to 16 bits each, are tested as one 64-bit word.
  const uint32x4_t in_range = vcleq_f32(vabsq_f32(x), vdupq_n_f32(87.0f));
  if (vget_lane_u64(vreinterpret_u64_u16(vmovn_u32(in_range)), 0) == ~uint64_t{0}) {
    return ExpInRangeF32x4(x);
  }
  // Some lane has a subnormal, zero or infinite result, or is NaN: clamp,
  // and scale in two normal steps so only the last one rounds.
  const ExpReduced e = ReduceExp(x);
  const int32x4_t n1 = vshrq_n_s32(e.n, 1);
  const float32x4_t s1 = Pow2(n1);
  return KeepNaN(x, vmulq_f32(vmulq_f32(s1, ExpOfReduced(e.r)), Pow2(vsubq_s32(e.n, n1))));
}

inline float32x4_t Expm1F32x4(float32x4_t x) {
  using namespace neon_math_detail;
  // Below -88, exp(x) - 1 rounds to -1; the clamp keeps 2^n normal.
  const float32x4_t lo = vdupq_n_f32(-88.0f);
  const float32x4_t xc = vbslq_f32(vcltq_f32(x, lo), lo, x);
  const ExpReduced e = ReduceExp(xc);
  const float32x4_t poly = ExpMinusOne(e.r);
  // 2^n (1 + p) - 1 = 2^n p + (2^n - 1); 2^n - 1 is exact up to n = 24 and
  // negligible beyond. n = 128 (x near the overflow bound) scales in two
  // steps; its 2^n - 1 is irrelevant.
  const int32x4_t n = vminq_s32(e.n, vdupq_n_s32(127));
  const float32x4_t scale = Pow2(n);
  float32x4_t y = vfmaq_f32(vsubq_f32(scale, vdupq_n_f32(1.0f)), scale, poly);
  const uint32x4_t big = vcgtq_s32(e.n, vdupq_n_s32(127));
  if (vmaxvq_u32(big) != 0) {
    const float32x4_t s = Pow2(vdupq_n_s32(64));
    y = vbslq_f32(big, vmulq_f32(vfmaq_f32(s, s, poly), s), y);
  }
  // exp(x) - 1 = x to the last bit for |x| < 2^-24 (keeps -0 and subnormals).
  const uint32x4_t tiny = vcagtq_f32(vdupq_n_f32(0x1p-24f), x);
  return KeepNaN(x, vbslq_f32(tiny, x, y));
}

inline float32x4_t LogF32x4(float32x4_t x) {
  // x = 2^k m with m in [sqrt(2)/2, sqrt(2)), f = m - 1 (exact), then
  // log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)) with s = f / (2 + f) and
  // R the series of 2 atanh(s) / s - 2 - 2 s^2 / 3 ... written as z R'(z).
  const uint32x4_t bits = vreinterpretq_u32_f32(x);
  // Positive subnormals (and +0): scale into the normal range first.
  const uint32x4_t sub = vcltq_u32(bits, vdupq_n_u32(0x00800000u));
  const uint32x4_t ix =
      vreinterpretq_u32_f32(vbslq_f32(sub, vmulq_f32(x, vdupq_n_f32(0x1p23f)), x));
  const uint32x4_t off = vdupq_n_u32(0x3f3504f3u);  // sqrt(2) / 2
  const uint32x4_t t = vsubq_u32(ix, off);
  int32x4_t k = vshrq_n_s32(vreinterpretq_s32_u32(t), 23);
  k = vsubq_s32(k, vandq_s32(vreinterpretq_s32_u32(sub), vdupq_n_s32(23)));
  const float32x4_t m =
      vreinterpretq_f32_u32(vaddq_u32(vandq_u32(t, vdupq_n_u32(0x007fffffu)), off));
  const float32x4_t f = vsubq_f32(m, vdupq_n_f32(1.0f));
  const float32x4_t s = DivF32x4(f, vaddq_f32(f, vdupq_n_f32(2.0f)));
  const float32x4_t z = vmulq_f32(s, s);
  float32x4_t r = vdupq_n_f32(2.0f / 11.0f);
  r = vfmaq_f32(vdupq_n_f32(2.0f / 9.0f), r, z);
  r = vfmaq_f32(vdupq_n_f32(2.0f / 7.0f), r, z);
  r = vfmaq_f32(vdupq_n_f32(2.0f / 5.0f), r, z);
  r = vfmaq_f32(vdupq_n_f32(2.0f / 3.0f), r, z);
  r = vmulq_f32(r, z);
  const float32x4_t hfsq = vmulq_f32(vmulq_f32(vdupq_n_f32(0.5f), f), f);
  const float32x4_t dk = vcvtq_f32_s32(k);
  // log = k ln2_hi + (f - (hfsq - (s (hfsq + R) + k ln2_lo))).
  const float32x4_t tail =
      vfmaq_f32(vmulq_f32(dk, vdupq_n_f32(0x1.7f7d1cp-20f)), s, vaddq_f32(hfsq, r));
  float32x4_t y = vfmaq_f32(vsubq_f32(f, vsubq_f32(hfsq, tail)), dk, vdupq_n_f32(0x1.62e4p-1f));
  // Special values: log(+-0) = -inf, log(x < 0) = NaN, log(+inf) = +inf,
  // NaN stays NaN.
  const uint32x4_t zero = vceqq_u32(vandq_u32(bits, vdupq_n_u32(0x7fffffffu)), vdupq_n_u32(0));
  const uint32x4_t negative = vcgeq_u32(bits, vdupq_n_u32(0x80000001u));
  const uint32x4_t inf_or_nan = vcgeq_u32(bits, vdupq_n_u32(0x7f800000u));
  y = vbslq_f32(inf_or_nan, vaddq_f32(x, x), y);
  y = vbslq_f32(negative, vdupq_n_f32(__builtin_nanf("")), y);
  y = vbslq_f32(zero, vdupq_n_f32(-__builtin_inff()), y);
  return neon_math_detail::KeepNaN(x, y);
}

inline float32x4_t SigmoidF32x4(float32x4_t x) {
  // With e = exp(-|x|) <= 1: 1 / (1 + e) for x >= 0, e / (1 + e) below, so
  // neither form overflows and small results keep their precision.
  const float32x4_t one = vdupq_n_f32(1.0f);
  const float32x4_t e = ExpF32x4(vnegq_f32(vabsq_f32(x)));
  const float32x4_t num = vbslq_f32(vcgeq_f32(x, vdupq_n_f32(0.0f)), one, e);
  return neon_math_detail::KeepNaN(x, DivF32x4(num, vaddq_f32(one, e)));
}

inline float32x4_t TanhF32x4(float32x4_t x) {
  // Below |x| = 0.625: e / (e + 2) with e = expm1(2|x|) from its Taylor
  // series (to the 13th power: below 1e-9 relative on that interval), free
  // of the cancellation near 0. Above: 1 - 2 / (exp(2|x|) + 1), which
  // saturates at 1 as exp overflows.
  const float32x4_t one = vdupq_n_f32(1.0f);
  const float32x4_t two = vdupq_n_f32(2.0f);
  const float32x4_t ax = vabsq_f32(x);
  const float32x4_t a2 = vaddq_f32(ax, ax);
  // 1 / k! for k = 2..13, each rounded once.
  static constexpr float kInverseFactorial[] = {
      1.0f / 2.0f,       1.0f / 6.0f,        1.0f / 24.0f,        1.0f / 120.0f,
      1.0f / 720.0f,     1.0f / 5040.0f,     1.0f / 40320.0f,     1.0f / 362880.0f,
      1.0f / 3628800.0f, 1.0f / 39916800.0f, 1.0f / 479001600.0f, 1.0f / 6227020800.0f};
  float32x4_t q = vdupq_n_f32(kInverseFactorial[11]);
  for (int k = 10; k >= 0; --k) q = vfmaq_f32(vdupq_n_f32(kInverseFactorial[k]), q, a2);
  // q = sum a2^(k-2) / k!, k = 2..13; e = a2 + a2^2 q.
  const float32x4_t e = vfmaq_f32(a2, q, vmulq_f32(a2, a2));
  // e + 2 = d + l, where d is the rounded sum and l what it lost (exact, as
  // |e| < 2); l is as large as an ulp of the result. With t0 = e / d rounded
  // and its exact remainder e - t0 d: e / (d + l) = t0 + (rem - t0 l) / d,
  // to well below an ulp, even with the reciprocal estimate of d.
  const float32x4_t d = vaddq_f32(e, two);
  const float32x4_t lost = vaddq_f32(vsubq_f32(two, d), e);
  const float32x4_t t0 = DivF32x4(e, d);
  const float32x4_t rem = vfmaq_f32(e, vnegq_f32(t0), d);
  const float32x4_t small = vfmaq_f32(t0, vfmaq_f32(rem, vnegq_f32(t0), lost), vrecpeq_f32(d));
  const float32x4_t big = vsubq_f32(one, DivF32x4(two, vaddq_f32(ExpF32x4(a2), one)));
  float32x4_t t = vbslq_f32(vcltq_f32(ax, vdupq_n_f32(0.625f)), small, big);
  // The sign of x (tanh is odd; keeps -0), NaN propagated.
  const uint32x4_t sign = vdupq_n_u32(0x80000000u);
  t = vreinterpretq_f32_u32(vbslq_u32(sign, vreinterpretq_u32_f32(x), vreinterpretq_u32_f32(t)));
  return neon_math_detail::KeepNaN(x, t);
}

}  // namespace vrt

#endif  // VRT_NEON_MATH_H_
