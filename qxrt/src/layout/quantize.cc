// Per-channel quantisation of float32 data to integers and back, by a
// power-of-two shift or by a float scale.
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "layout/layout.h"
#include "vrt/arm_semantics.h"
#include "vrt/neon.h"
#include "vrt/neon_math.h"

using namespace qxrt_layout;

namespace {

enum class Kind { kShift, kScale };

constexpr float kMinScale = 1.1920929e-7f;  // 2^-23

// The floored value saturated to T; NaN gives 0. uint64 goes through int64,
// so its range ends at 2^63 - 1 and negatives become 0.
template <typename T>
T Saturate(float f) {
  const int64_t v = vrt::SaturatingCast<int64_t>(f);
  if (std::is_same<T, uint64_t>::value) return static_cast<T>(v < 0 ? 0 : v);
  if (std::is_same<T, int64_t>::value) return static_cast<T>(v);
  constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
  constexpr int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max());
  return static_cast<T>(v < lo ? lo : v > hi ? hi : v);
}

template <typename T>
T QuantizeOne(float x, Kind kind, float param) {
  // By shift `param` is 2^s; by scale it is the scale.
  return Saturate<T>(kind == Kind::kShift ? std::floor(x * param) : std::floor(x / param + 0.5f));
}

template <typename T>
float UnquantizeOne(T q, Kind kind, uint8_t shift, float scale) {
  if (kind == Kind::kScale) return static_cast<float>(q) * scale;
  if (sizeof(T) == 8) return static_cast<float>(std::ldexp(static_cast<double>(q), -int(shift)));
  return std::ldexp(static_cast<float>(q), -int(shift));
}

// ---- Vector lanes: eight elements at a time --------------------------------

// floor(x) as int32, saturated, NaN giving 0: the truncation, less one where
// it lies above x (saturating, so the bottom of the range stays there).
inline int32x4_t FloorToInt(float32x4_t x) {
  const int32x4_t t = vcvtq_s32_f32(x);
  const int32x4_t above = vreinterpretq_s32_u32(vcgtq_f32(vcvtq_f32_s32(t), x));
  return vqaddq_s32(t, above);
}

// Stores eight floats saturated to T.
template <typename T>
void StoreFloored(T* out, float32x4_t a, float32x4_t b);
template <>
void StoreFloored<int8_t>(int8_t* out, float32x4_t a, float32x4_t b) {
  const int16x8_t h = vcombine_s16(vqmovn_s32(FloorToInt(a)), vqmovn_s32(FloorToInt(b)));
  vst1_s8(out, vqmovn_s16(h));
}
template <>
void StoreFloored<uint8_t>(uint8_t* out, float32x4_t a, float32x4_t b) {
  const int16x8_t h = vcombine_s16(vqmovn_s32(FloorToInt(a)), vqmovn_s32(FloorToInt(b)));
  vst1_u8(out, vqmovun_s16(h));
}
template <>
void StoreFloored<int16_t>(int16_t* out, float32x4_t a, float32x4_t b) {
  vst1q_s16(out, vcombine_s16(vqmovn_s32(FloorToInt(a)), vqmovn_s32(FloorToInt(b))));
}
template <>
void StoreFloored<uint16_t>(uint16_t* out, float32x4_t a, float32x4_t b) {
  vst1q_u16(out, vcombine_u16(vqmovun_s32(FloorToInt(a)), vqmovun_s32(FloorToInt(b))));
}
template <>
void StoreFloored<int32_t>(int32_t* out, float32x4_t a, float32x4_t b) {
  vst1q_s32(out, FloorToInt(a));
  vst1q_s32(out + 4, FloorToInt(b));
}
// Elements read per vector step when unquantising: one 16-byte load of
// 8-bit codes, otherwise eight codes.
template <typename T>
constexpr uint32_t kUnquantizeStep = sizeof(T) == 1 ? 16 : 8;

// (2^23 + u) - bias for unsigned u < 2^23 in each lane: u is placed in the
// mantissa of 2^23, so the conversion is exact and needs neither a
// sign-extending widening nor an integer conversion (both of which SIMDe
// emulates slowly off ARM).
inline float32x4_t FromMantissa(uint32x4_t u, float32x4_t bias) {
  return vsubq_f32(vreinterpretq_f32_u32(vorrq_u32(u, vdupq_n_u32(0x4B000000u))), bias);
}

// Eight unsigned 16-bit codes u as the floats (2^23 + u) - bias.
inline void Widen16(uint16x8_t h, float32x4_t bias, float32x4_t* f) {
  const uint16x8x2_t z = vzipq_u16(h, vdupq_n_u16(0));
  f[0] = FromMantissa(vreinterpretq_u32_u16(z.val[0]), bias);
  f[1] = FromMantissa(vreinterpretq_u32_u16(z.val[1]), bias);
}

// Sixteen unsigned 8-bit codes likewise, into f[0..4).
inline void Widen8(uint8x16_t b, float32x4_t bias, float32x4_t* f) {
  const uint8x16x2_t z = vzipq_u8(b, vdupq_n_u8(0));
  Widen16(vreinterpretq_u16_u8(z.val[0]), bias, f);
  Widen16(vreinterpretq_u16_u8(z.val[1]), bias, f + 2);
}

// Loads kUnquantizeStep<T> elements of T as floats into f[0..step/4).
// Signed 8- and 16-bit codes are offset to unsigned by flipping the sign bit.
template <typename T>
void LoadAsFloat(const T* in, float32x4_t* f);
template <>
void LoadAsFloat<int8_t>(const int8_t* in, float32x4_t* f) {
  const uint8x16_t u = veorq_u8(vreinterpretq_u8_s8(vld1q_s8(in)), vdupq_n_u8(0x80));
  Widen8(u, vdupq_n_f32(8388608.0f + 128.0f), f);
}
template <>
void LoadAsFloat<uint8_t>(const uint8_t* in, float32x4_t* f) {
  Widen8(vld1q_u8(in), vdupq_n_f32(8388608.0f), f);
}
template <>
void LoadAsFloat<int16_t>(const int16_t* in, float32x4_t* f) {
  const uint16x8_t u = veorq_u16(vreinterpretq_u16_s16(vld1q_s16(in)), vdupq_n_u16(0x8000));
  Widen16(u, vdupq_n_f32(8388608.0f + 32768.0f), f);
}
template <>
void LoadAsFloat<uint16_t>(const uint16_t* in, float32x4_t* f) {
  Widen16(vld1q_u16(in), vdupq_n_f32(8388608.0f), f);
}
template <>
void LoadAsFloat<int32_t>(const int32_t* in, float32x4_t* f) {
  f[0] = vcvtq_f32_s32(vld1q_s32(in));
  f[1] = vcvtq_f32_s32(vld1q_s32(in + 4));
}
template <>
void LoadAsFloat<uint32_t>(const uint32_t* in, float32x4_t* f) {
  f[0] = vcvtq_f32_u32(vld1q_u32(in));
  f[1] = vcvtq_f32_u32(vld1q_u32(in + 4));
}

// 2^(sign * s) for eight shifts of at most 31, built in the exponent field.
void PowersOfTwo(const uint8_t* shifts, int sign, float32x4_t* a, float32x4_t* b) {
  const uint16x8_t s = vmovl_u8(vld1_u8(shifts));
  const int32x4_t bias = vdupq_n_s32(127);
  const int32x4_t lo = vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(s)));
  const int32x4_t hi = vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(s)));
  const int32x4_t e_lo = sign > 0 ? vaddq_s32(bias, lo) : vsubq_s32(bias, lo);
  const int32x4_t e_hi = sign > 0 ? vaddq_s32(bias, hi) : vsubq_s32(bias, hi);
  *a = vreinterpretq_f32_s32(vshlq_n_s32(e_lo, 23));
  *b = vreinterpretq_f32_s32(vshlq_n_s32(e_hi, 23));
}

constexpr bool kHasLanes(size_t size) { return size <= 4; }

// Quantisation lanes exist for the 8-, 16- and 32-bit signed types and the
// 8- and 16-bit unsigned ones. uint32 stays scalar: SIMDe's vcvtq_u32_f32
// gives 2^31 for values from 2^31 up on x86, unlike FCVTZU.
template <typename T>
constexpr bool kHasQuantizeLanes() {
  return kHasLanes(sizeof(T)) && !std::is_same<T, uint32_t>::value;
}

// ---- Row loops --------------------------------------------------------------

struct Rows {
  uint64_t rows;
  uint32_t c;
  bool vector;  // parameters allow the vector lanes
};

template <typename T>
void QuantizeRows(T* out, const float* in, const Rows& r, Kind kind, const uint8_t* shifts,
                  const float* scales) {
  const uint32_t C = r.c;
  if (sizeof(T) == 8 && static_cast<const void*>(out) == static_cast<const void*>(in)) {
    // In place the outputs are wider than the inputs: walk backwards.
    for (uint64_t i = r.rows * C; i-- > 0;) {
      const uint32_t c = uint32_t(i % C);
      const float p = kind == Kind::kShift ? std::ldexp(1.0f, shifts[c]) : scales[c];
      const T v = QuantizeOne<T>(in[i], kind, p);
      memcpy(out + i, &v, sizeof(T));
    }
    return;
  }
  for (uint64_t row = 0; row < r.rows; ++row, out += C, in += C) {
    uint32_t c = 0;
    if constexpr (kHasQuantizeLanes<T>()) {
      for (; r.vector && C - c >= 8; c += 8) {
        float32x4_t a = vld1q_f32(in + c), b = vld1q_f32(in + c + 4);
        if (kind == Kind::kShift) {
          float32x4_t fa, fb;
          PowersOfTwo(shifts + c, 1, &fa, &fb);
          a = vmulq_f32(a, fa);
          b = vmulq_f32(b, fb);
        } else {
          const float32x4_t half = vdupq_n_f32(0.5f);
          a = vaddq_f32(vrt::DivF32x4(a, vld1q_f32(scales + c)), half);
          b = vaddq_f32(vrt::DivF32x4(b, vld1q_f32(scales + c + 4)), half);
        }
        StoreFloored<T>(out + c, a, b);
      }
    }
    for (; c < C; ++c) {
      const float p = kind == Kind::kShift ? std::ldexp(1.0f, shifts[c]) : scales[c];
      out[c] = QuantizeOne<T>(in[c], kind, p);
    }
  }
}

template <typename T>
void UnquantizeRows(float* out, const T* in, const Rows& r, Kind kind, const uint8_t* shifts,
                    const float* scales) {
  const uint32_t C = r.c;
  // By shift the lanes multiply by 2^-s: up to kTabled channels the factors
  // are built once, not once per row.
  constexpr uint32_t kTabled = 1024;
  float factors[kTabled];
  const bool tabled = kind == Kind::kShift && r.vector && C <= kTabled;
  for (uint32_t c = 0; tabled && C - c >= 8; c += 8) {
    float32x4_t fa, fb;
    PowersOfTwo(shifts + c, -1, &fa, &fb);
    vst1q_f32(factors + c, fa);
    vst1q_f32(factors + c + 4, fb);
  }
  const float* multipliers = kind == Kind::kShift ? factors : scales;
  // Whole steps of each row in lanes, with factors from the table or the
  // scales, or built from the shifts beyond the table.
  constexpr uint32_t kStep = kUnquantizeStep<T>;
  const uint32_t lanes = kHasLanes(sizeof(T)) && r.vector ? C - C % kStep : 0;
  const bool built = kind == Kind::kShift && !tabled;
  for (uint64_t row = 0; row < r.rows; ++row, out += C, in += C) {
    if constexpr (kHasLanes(sizeof(T))) {
      for (uint32_t c = 0; c < lanes; c += kStep) {
        float32x4_t v[kStep / 4];
        // The float outputs outgrow the codes and are rarely cached yet.
        __builtin_prefetch(out + c + 512, 1);
        LoadAsFloat<T>(in + c, v);
        for (uint32_t k = 0; k < kStep / 4; k += 2) {
          float32x4_t fa, fb;
          if (built) {
            PowersOfTwo(shifts + c + 4 * k, -1, &fa, &fb);
          } else {
            fa = vld1q_f32(multipliers + c + 4 * k);
            fb = vld1q_f32(multipliers + c + 4 * k + 4);
          }
          vst1q_f32(out + c + 4 * k, vmulq_f32(v[k], fa));
          vst1q_f32(out + c + 4 * k + 4, vmulq_f32(v[k + 1], fb));
        }
      }
    }
    for (uint32_t c = lanes; c < C; ++c) {
      T q;
      memcpy(&q, in + c, sizeof(T));  // in place the 64-bit inputs are read first
      out[c] = UnquantizeOne<T>(q, kind, shifts ? shifts[c] : 0, scales ? scales[c] : 0.0f);
    }
  }
}

template <class Fn>
void ForType(qxrt_element_type_t type, Fn&& fn) {
  switch (type) {
    case QXRT_ELEMENT_INT8:
      fn(int8_t());
      break;
    case QXRT_ELEMENT_INT16:
      fn(int16_t());
      break;
    case QXRT_ELEMENT_INT32:
      fn(int32_t());
      break;
    case QXRT_ELEMENT_INT64:
      fn(int64_t());
      break;
    case QXRT_ELEMENT_UINT8:
      fn(uint8_t());
      break;
    case QXRT_ELEMENT_UINT16:
      fn(uint16_t());
      break;
    case QXRT_ELEMENT_UINT32:
      fn(uint32_t());
      break;
    case QXRT_ELEMENT_UINT64:
      fn(uint64_t());
      break;
    default:
      break;
  }
}

bool Accepted(qxrt_element_type_t type) {
  switch (type) {
    case QXRT_ELEMENT_INT8:
    case QXRT_ELEMENT_INT16:
    case QXRT_ELEMENT_INT32:
    case QXRT_ELEMENT_INT64:
    case QXRT_ELEMENT_UINT8:
    case QXRT_ELEMENT_UINT16:
    case QXRT_ELEMENT_UINT32:
    case QXRT_ELEMENT_UINT64:
      return true;
    default:
      return false;
  }
}

// The checks shared by the four functions, in their order; on success `rows`
// describes the work.
enumqxrtError Check(bool to_int, Kind kind, bool report_type_failure, const void* out,
                    qxrt_element_type_t type, const qxrt_dimension_t& dims, const void* params,
                    const void* in, Rows* rows) {
  if (out == nullptr || in == nullptr || params == nullptr) {
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  }
  uint32_t es = 0;
  if (qxrtGetElementSize(&es, type) != qxrtSuccess) return QXRT_REPORT(qxrtErrorIllegalElementType);
  if (to_int && kind == Kind::kScale) {
    const float* scales = static_cast<const float*>(params);
    for (uint32_t c = 0; c < dims.c; ++c) {
      if (!(scales[c] > kMinScale || scales[c] < -kMinScale)) {
        return QXRT_REPORT(qxrtErrorNumericOverflow);
      }
    }
  }
  uint64_t in_bytes = 0, out_bytes = 0;
  if (!TensorBytes(dims, 8, &in_bytes)) return QXRT_REPORT(qxrtErrorNumericOverflow);
  const char* name = nullptr;
  if (!Accepted(type)) {
    const enumqxrtError st = qxrtGetElementTypeName(&name, type);
    if (st != qxrtSuccess) return QXRT_REPORT(st);
    if (to_int) {
      QXRT_LOG_ERROR("cannot convert to %s\n", name);
    } else {
      QXRT_LOG_ERROR("cannot convert %s to float\n", name);
    }
    if (report_type_failure) return QXRT_REPORT(qxrtErrorIllegalElementType);
    return qxrtErrorIllegalElementType;
  }
  TensorBytes(dims, to_int ? 4 : es, &in_bytes);
  TensorBytes(dims, to_int ? es : 4, &out_bytes);
  const bool wide = es >= 4;
  if (Overlaps(out, out_bytes, in, in_bytes) && !(wide && out == in)) {
    qxrtGetElementTypeName(&name, type);
    if (wide) {
      QXRT_LOG_ERROR(
          "%s_data and %s_float_data must be non-overlapped or have identical "
          "starting address\n",
          name, to_int ? "from" : "to");
      if (!to_int) return QXRT_REPORT(qxrtErrorInvalidAddress);
    } else {
      QXRT_LOG_ERROR("%s_data and %s_float_data must be non-overlapped\n", name,
                     to_int ? "from" : "to");
    }
    return qxrtErrorInvalidAddress;
  }
  rows->rows = uint64_t(dims.n) * dims.h * dims.w;
  rows->c = dims.c;
  // The lanes read parameters once per eight elements: they must not be
  // written by the conversion, and shifts must stay within 0..31.
  const uint64_t param_bytes = uint64_t(dims.c) * (kind == Kind::kShift ? 1 : 4);
  rows->vector = !Overlaps(params, param_bytes, out, out_bytes);
  if (kind == Kind::kShift) {
    const uint8_t* shifts = static_cast<const uint8_t*>(params);
    for (uint32_t c = 0; c < dims.c && rows->vector; ++c) rows->vector = shifts[c] <= 31;
  }
  return qxrtSuccess;
}

enumqxrtError Quantize(void* dst, qxrt_element_type_t type, const qxrt_dimension_t& dims, Kind kind,
                       const void* params, const float* src) {
  Rows rows;
  const enumqxrtError st = Check(true, kind, false, dst, type, dims, params, src, &rows);
  if (st != qxrtSuccess) return st;
  if (rows.rows == 0 || rows.c == 0) return qxrtSuccess;
  const uint8_t* shifts = kind == Kind::kShift ? static_cast<const uint8_t*>(params) : nullptr;
  const float* scales = kind == Kind::kScale ? static_cast<const float*>(params) : nullptr;
  ForType(type, [&](auto zero) {
    using T = decltype(zero);
    QuantizeRows<T>(static_cast<T*>(dst), src, rows, kind, shifts, scales);
  });
  return qxrtSuccess;
}

enumqxrtError Unquantize(float* dst, qxrt_element_type_t type, const qxrt_dimension_t& dims,
                         Kind kind, const void* params, const void* src) {
  Rows rows;
  const enumqxrtError st =
      Check(false, kind, kind == Kind::kScale, dst, type, dims, params, src, &rows);
  if (st != qxrtSuccess) return st;
  if (rows.rows == 0 || rows.c == 0) return qxrtSuccess;
  const uint8_t* shifts = kind == Kind::kShift ? static_cast<const uint8_t*>(params) : nullptr;
  const float* scales = kind == Kind::kScale ? static_cast<const float*>(params) : nullptr;
  ForType(type, [&](auto zero) {
    using T = decltype(zero);
    UnquantizeRows<T>(dst, static_cast<const T*>(src), rows, kind, shifts, scales);
  });
  return qxrtSuccess;
}

}  // namespace

extern "C" enumqxrtError qxrtQuantize(void* dst, qxrt_element_type_t type, qxrt_dimension_t dims,
                                      const uint8_t* shifts, const float* src) {
  return Quantize(dst, type, dims, Kind::kShift, shifts, src);
}

extern "C" enumqxrtError qxrtQuantizeByScale(void* dst, qxrt_element_type_t type,
                                             qxrt_dimension_t dims, const float* scales,
                                             const float* src) {
  return Quantize(dst, type, dims, Kind::kScale, scales, src);
}

extern "C" enumqxrtError qxrtUnquantize(float* dst, qxrt_element_type_t type, qxrt_dimension_t dims,
                                        const uint8_t* shifts, const void* src) {
  return Unquantize(dst, type, dims, Kind::kShift, shifts, src);
}

extern "C" enumqxrtError qxrtUnquantizeByScale(float* dst, qxrt_element_type_t type,
                                               qxrt_dimension_t dims, const float* scales,
                                               const void* src) {
  return Unquantize(dst, type, dims, Kind::kScale, scales, src);
}
