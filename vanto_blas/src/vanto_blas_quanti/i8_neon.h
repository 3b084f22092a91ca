// NEON building blocks of the int8 kernels: byte loads, widening, and the
// multiply-accumulate cores of the 4 x 8 outer-product tile and of the
// k-lane dot products. Every operand is sign-extended to 16 bits and every
// product accumulates into 32-bit lanes that wrap modulo 2^32.
#ifndef VANTO_BLAS_QUANTI_I8_NEON_H_
#define VANTO_BLAS_QUANTI_I8_NEON_H_

#include <cstdint>
#include <cstring>

#include "vrt/neon.h"

namespace vanto_blas_quanti {

// Four 4-byte groups, group g from p[g], as one vector (bytes 4g .. 4g+3).
inline int8x16_t Load4x4(const int8_t* p0, const int8_t* p1, const int8_t* p2,
                         const int8_t* p3) {
  int8_t bytes[16];
  std::memcpy(bytes, p0, 4);
  std::memcpy(bytes + 4, p1, 4);
  std::memcpy(bytes + 8, p2, 4);
  std::memcpy(bytes + 12, p3, 4);
  return vld1q_s8(bytes);
}

// n (0..8) bytes of p, zero beyond, widened to 16 bits.
inline int16x8_t Load8Widened(const int8_t* p, int n) {
  if (n == 8) return vmovl_s8(vld1_s8(p));
  int8_t row[8] = {};
  if (n > 0) std::memcpy(row, p, static_cast<std::size_t>(n));
  return vmovl_s8(vld1_s8(row));
}

// The four 16-bit quarters of a widened 16-byte vector: q[g] = bytes 4g .. 4g+3.
inline void WidenQuarters(int8x16_t v, int16x4_t q[4]) {
  const int16x8_t lo = vmovl_s8(vget_low_s8(v));
  const int16x8_t hi = vmovl_s8(vget_high_s8(v));
  q[0] = vget_low_s16(lo);
  q[1] = vget_high_s16(lo);
  q[2] = vget_low_s16(hi);
  q[3] = vget_high_s16(hi);
}

// acc[0..1] += b * (lane `lane` of q), eight 32-bit lanes. On ARM this is one
// widening multiply-accumulate by lane per half. Elsewhere SIMDe would widen
// to 32 bits and multiply there, which SSE2 lacks; an int8 x int8 product
// fits 16 bits exactly, so the multiply runs in 16-bit lanes and the product
// is widened as it is added. Both give the same sums.
#if defined(__aarch64__) || defined(__ARM_NEON)
#define VANTO_I8_MAC_LANE(acc, b, q, lane)                                   \
  do {                                                                     \
    (acc)[0] = vmlal_lane_s16((acc)[0], vget_low_s16(b), (q), (lane));     \
    (acc)[1] = vmlal_lane_s16((acc)[1], vget_high_s16(b), (q), (lane));    \
  } while (0)
#else
#define VANTO_I8_MAC_LANE(acc, b, q, lane)                                   \
  do {                                                                     \
    const int16x8_t product_ = vmulq_lane_s16((b), (q), (lane));           \
    (acc)[0] = vaddw_s16((acc)[0], vget_low_s16(product_));                \
    (acc)[1] = vaddw_s16((acc)[1], vget_high_s16(product_));               \
  } while (0)
#endif

// One depth step of 4 of the 4 x 8 tile: acc[r] += sum over t of b[t] * a(r, t).
// kRowQuarters: q[r] holds row r over t (untransposed A); otherwise q[t]
// holds depth t over the rows (transposed A). Only the first kRows rows
// are accumulated.
template <bool kRowQuarters, int kRows = 4>
inline void Mac4x8(int32x4_t acc[][2], const int16x4_t q[4], const int16x8_t b[4]) {
#define VANTO_I8_MAC(r, t) \
  VANTO_I8_MAC_LANE(acc[r], b[t], q[kRowQuarters ? r : t], kRowQuarters ? t : r)
#define VANTO_I8_MAC_ROW(r)    \
  if constexpr (kRows > r) { \
    VANTO_I8_MAC(r, 0);        \
    VANTO_I8_MAC(r, 1);        \
    VANTO_I8_MAC(r, 2);        \
    VANTO_I8_MAC(r, 3);        \
  }
  VANTO_I8_MAC_ROW(0);
  VANTO_I8_MAC_ROW(1);
  VANTO_I8_MAC_ROW(2);
  VANTO_I8_MAC_ROW(3);
#undef VANTO_I8_MAC_ROW
#undef VANTO_I8_MAC
}

// One depth value of an 8-wide row: acc += b * a.
inline void MacRow8(int32x4_t acc[2], int16x8_t b, int8_t a) {
  VANTO_I8_MAC_LANE(acc, b, vdup_n_s16(a), 0);
}

// k-lane dot product of 8 widened values: lane l += a[l]b[l] + a[l+4]b[l+4].
inline int32x4_t MacLanes8(int32x4_t acc, int16x8_t a, int16x8_t b) {
  acc = vmlal_s16(acc, vget_low_s16(a), vget_low_s16(b));
  return vmlal_s16(acc, vget_high_s16(a), vget_high_s16(b));
}

// Calls step(k0) for k0 = 0, 4, 8, ... below end (a multiple of 4), kSteps
// calls per round of the outer loop, so the compiler can schedule them together.
template <int kSteps, class Step>
inline void ForEachDepthQuad(int64_t end, Step&& step) {
  int64_t k0 = 0;
  for (; k0 + 4 * kSteps <= end; k0 += 4 * kSteps)
    for (int s = 0; s < kSteps; ++s) step(k0 + 4 * s);
  for (; k0 < end; k0 += 4) step(k0);
}

// Sum of the four lanes, wrapping.
inline uint32_t ReduceLanes(int32x4_t v) { return vaddvq_u32(vreinterpretq_u32_s32(v)); }

// beta * v per lane, wrapping.
inline int32x4_t ScaleLanes(int32x4_t v, int beta) {
  return vreinterpretq_s32_u32(
      vmulq_n_u32(vreinterpretq_u32_s32(v), static_cast<uint32_t>(beta)));
}

// a + b per lane, wrapping.
inline int32x4_t AddLanes(int32x4_t a, int32x4_t b) {
  return vreinterpretq_s32_u32(vaddq_u32(vreinterpretq_u32_s32(a), vreinterpretq_u32_s32(b)));
}

// Wrapping scalar updates.
inline int32_t WrapScaleAdd(uint32_t sum, int beta, int32_t c) {
  return static_cast<int32_t>(sum + static_cast<uint32_t>(beta) * static_cast<uint32_t>(c));
}

// n (0..8) int32 values of a row, zero beyond.
inline void LoadRow8(const int32_t* c, int n, int32x4_t out[2]) {
  int32_t row[8] = {};
  std::memcpy(row, c, sizeof(int32_t) * static_cast<std::size_t>(n));
  out[0] = vld1q_s32(row);
  out[1] = vld1q_s32(row + 4);
}

// Stores the first n (0..8) values of an 8-wide row.
inline void StoreRow8(int32_t* c, int n, const int32x4_t in[2]) {
  if (n == 8) {
    vst1q_s32(c, in[0]);
    vst1q_s32(c + 4, in[1]);
    return;
  }
  int32_t row[8];
  vst1q_s32(row, in[0]);
  vst1q_s32(row + 4, in[1]);
  std::memcpy(c, row, sizeof(int32_t) * static_cast<std::size_t>(n));
}

}  // namespace vanto_blas_quanti

#endif  // VANTO_BLAS_QUANTI_I8_NEON_H_
