#include "layer/dequantize_linear.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "vrt/neon.h"

namespace vanto {
namespace dnn {

namespace {

// Sixteen codes as unsigned bytes u, int8 ones offset by 128 (u = x + 128)
// so that x - z = u - (z + 128).
inline uint8x16_t Unsigned(const int8_t* x) {
  return veorq_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(x)), vdupq_n_u8(0x80));
}
inline uint8x16_t Unsigned(const uint8_t* x) { return vld1q_u8(x); }
inline int32_t Unsigned(int8_t z) { return int32_t{z} + 128; }
inline int32_t Unsigned(uint8_t z) { return z; }

// y[0..7] = ((2^23 + u) - (2^23 + unsigned z)) * s for the eight 16-bit
// lanes u, each 2^23 + u built from its bits (0x4B00 above u). The
// subtraction is exact, so this is float(x - z) * s.
inline void StoreScaled(uint16x8_t u, float32x4_t offset, float32x4_t s, float* y) {
  const uint16x8_t exponent = vdupq_n_u16(0x4B00);
  const float32x4_t lo = vreinterpretq_f32_u16(vzip1q_u16(u, exponent));
  const float32x4_t hi = vreinterpretq_f32_u16(vzip2q_u16(u, exponent));
  vst1q_f32(y, vmulq_f32(vsubq_f32(lo, offset), s));
  vst1q_f32(y + 4, vmulq_f32(vsubq_f32(hi, offset), s));
}

// One run of n int8 or uint8 codes sharing scale s and zero point z:
// sixteen lanes at a time, the rest one by one.
template <typename X>
void DequantizeRun(const X* x, uint64_t n, float s, X z, float* y) {
  const float32x4_t vs = vdupq_n_f32(s);
  const float32x4_t offset = vdupq_n_f32(static_cast<float>(8388608 + Unsigned(z)));
  const uint8x16_t zero = vdupq_n_u8(0);
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t u = Unsigned(x + i);
    StoreScaled(vreinterpretq_u16_u8(vzip1q_u8(u, zero)), offset, vs, y + i);
    StoreScaled(vreinterpretq_u16_u8(vzip2q_u8(u, zero)), offset, vs, y + i + 8);
  }
  for (; i < n; ++i) y[i] = static_cast<float>(int32_t{x[i]} - int32_t{z}) * s;
}

// int32 codes: float(x) * s, the conversion rounding to nearest.
void DequantizeRun(const int32_t* x, uint64_t n, float s, int32_t, float* y) {
  const float32x4_t vs = vdupq_n_f32(s);
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) vst1q_f32(y + i, vmulq_f32(vcvtq_f32_s32(vld1q_s32(x + i)), vs));
  for (; i < n; ++i) y[i] = static_cast<float>(x[i]) * s;
}

template <typename X>
void DequantizeAll(const X* x, const float* scale, const X* zero_point,
                   const LinearQuantizationLayer::Broadcast& b, float* y) {
  uint64_t i = 0;
  for (uint64_t o = 0; o < b.outer; ++o) {
    for (uint64_t k = 0; k < b.length; ++k, i += b.inner) {
      DequantizeRun(x + i, b.inner, scale[k], zero_point == nullptr ? X{0} : zero_point[k], y + i);
    }
  }
}

}  // namespace

int DeuantizeLinearValidInput(const NDArray* x, const NDArray* scale, NDArray* y) {
  static const QuantizationInputRules rules{
      "DequantizeLinear",
      [](TypeFlag t) { return t == kInt8 || t == kUint8 || t == kInt32; },
      "x dtype only supprt int8, uint8 and int32.",
      [](TypeFlag t) { return t == kFloat32; },
      "y dtype only supprt float.",
      "x shape is not equal to y shape."};
  return CheckQuantizationInputs(rules, x, scale, y);
}

int DequantizeLinear::ValidInputs(const NDArray* x, const NDArray* scale, NDArray* y) const {
  return DeuantizeLinearValidInput(x, scale, y);
}

TypeFlag DequantizeLinear::ZeroPointType(const NDArray& x, const NDArray&) const {
  return x.dtype();
}

const char* DequantizeLinear::ZeroPointTypeMessage() const {
  return "zero_point dtyep is not equal to x dtype.";
}

void DequantizeLinear::Compute(const NDArray& x, const float* scale, const NDArray* zero_point,
                               const Broadcast& b, NDArray* y) const {
  float* out = y->Dptr<float>();
  switch (x.dtype()) {
    case kInt8:
      DequantizeAll(x.Dptr<int8_t>(), scale, zero_point ? zero_point->Dptr<int8_t>() : nullptr, b,
                    out);
      break;
    case kUint8:
      DequantizeAll(x.Dptr<uint8_t>(), scale, zero_point ? zero_point->Dptr<uint8_t>() : nullptr, b,
                    out);
      break;
    default:  // int32: the zero point is not used
      DequantizeAll<int32_t>(x.Dptr<int32_t>(), scale, nullptr, b, out);
      break;
  }
}

VANTO_REGISTER_LAYER(DequantizeLinear);

}  // namespace dnn
}  // namespace vanto
