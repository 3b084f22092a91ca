// The vector kernel of float read-back: integer codes times per-channel
// factors, out[c] = float(code[c]) * factors[c], with the rounding of the
// scalar expression (the codes of up to 16 bits convert exactly, int32 codes
// round to nearest as a scalar conversion does, and the product is one
// rounded multiplication).
#ifndef QXRT_RI_READBACK_ROWS_H_
#define QXRT_RI_READBACK_ROWS_H_

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "vrt/neon.h"

namespace qxrt {

// The element types the kernel takes.
template <typename T>
constexpr bool kWidenedByFactors = std::is_integral<T>::value && sizeof(T) <= 4;

namespace widen_detail {

// Codes become floats through the mantissa: an unsigned code u below 2^16,
// zipped under the upper half 0x4B00, is the float 2^23 + u exactly, and
// 2^23 + u - bias is the code itself (signed codes enter with their sign
// bit flipped, which adds 2^7 or 2^15 to the bias). This takes zips and one
// subtraction per four codes, where widening and converting take more
// steps, and it is exact.

// Eight unsigned 16-bit codes.
inline void StoreEight(float* out, uint16x8_t u, float32x4_t bias, const float* factors) {
  const uint16x8x2_t z = vzipq_u16(u, vdupq_n_u16(0x4B00));
  vst1q_f32(out, vmulq_f32(vsubq_f32(vreinterpretq_f32_u16(z.val[0]), bias), vld1q_f32(factors)));
  vst1q_f32(out + 4,
            vmulq_f32(vsubq_f32(vreinterpretq_f32_u16(z.val[1]), bias), vld1q_f32(factors + 4)));
}

// Sixteen unsigned 8-bit codes.
inline void StoreSixteen(float* out, uint8x16_t u, float32x4_t bias, const float* factors) {
  const uint8x16x2_t z = vzipq_u8(u, vdupq_n_u8(0));
  StoreEight(out, vreinterpretq_u16_u8(z.val[0]), bias, factors);
  StoreEight(out + 8, vreinterpretq_u16_u8(z.val[1]), bias, factors + 8);
}

}  // namespace widen_detail

// out[c] = float(code c) * factors[c] for c < count, the codes read from
// `in` as little-endian T without alignment. Sixteen 8-bit, eight 16-bit or
// four int32 codes per vector step; uint32 codes and the remainder go one
// at a time.
template <typename T>
inline void WidenByFactors(float* out, const uint8_t* in, const float* factors, uint32_t count) {
  static_assert(kWidenedByFactors<T>, "integer codes of up to 32 bits");
  using namespace widen_detail;
  uint32_t c = 0;
  if constexpr (std::is_same<T, int8_t>::value) {
    const float32x4_t bias = vdupq_n_f32(8388608.0f + 128.0f);
    for (; count - c >= 16; c += 16)
      StoreSixteen(out + c, veorq_u8(vld1q_u8(in + c), vdupq_n_u8(0x80)), bias, factors + c);
  } else if constexpr (std::is_same<T, uint8_t>::value) {
    const float32x4_t bias = vdupq_n_f32(8388608.0f);
    for (; count - c >= 16; c += 16) StoreSixteen(out + c, vld1q_u8(in + c), bias, factors + c);
  } else if constexpr (std::is_same<T, int16_t>::value) {
    const float32x4_t bias = vdupq_n_f32(8388608.0f + 32768.0f);
    for (; count - c >= 8; c += 8) {
      const uint16x8_t u = vld1q_u16(reinterpret_cast<const uint16_t*>(in + 2 * c));
      StoreEight(out + c, veorq_u16(u, vdupq_n_u16(0x8000)), bias, factors + c);
    }
  } else if constexpr (std::is_same<T, uint16_t>::value) {
    const float32x4_t bias = vdupq_n_f32(8388608.0f);
    for (; count - c >= 8; c += 8)
      StoreEight(out + c, vld1q_u16(reinterpret_cast<const uint16_t*>(in + 2 * c)), bias,
                 factors + c);
  } else if constexpr (std::is_same<T, int32_t>::value) {
    for (; count - c >= 4; c += 4) {
      const float32x4_t code =
          vcvtq_f32_s32(vld1q_s32(reinterpret_cast<const int32_t*>(in + 4 * c)));
      vst1q_f32(out + c, vmulq_f32(code, vld1q_f32(factors + c)));
    }
  }
  for (; c < count; ++c) {
    T q;
    memcpy(&q, in + sizeof(T) * c, sizeof(T));
    out[c] = static_cast<float>(q) * factors[c];
  }
}

}  // namespace qxrt

#endif  // QXRT_RI_READBACK_ROWS_H_
