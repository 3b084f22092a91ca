#include "layer/quantize_linear.h"

#include <cmath>
#include <limits>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "vrt/arm_semantics.h"
#include "vrt/neon.h"
#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "QuantizeLinear";

// 1.5 * 2^23: added to a float below 2^22 in magnitude, it rounds it to an
// integer (default rounding mode) held in the low mantissa bits.
constexpr float kRoundingShift = 12582912.0f;

// v - remainderf(v, 1) wherever the code does not saturate: the nearest
// integer, ties to even. Below 2^22 adding and removing 1.5 * 2^23 rounds
// the same way (the default rounding mode); between 2^22 and 2^23 it keeps v
// beyond +-2^21 (only saturated codes follow); from 2^23 on every float is
// an integer. NaN and infinities pass unchanged.
inline float RoundHalfEven(float v) {
  return std::fabs(v) < 8388608.0f ? (v + kRoundingShift) - kRoundingShift : v;
}

inline void Store(float v, int8_t* out) {
  float r = v < -128.0f ? -128.0f : v;
  r = r > 127.0f ? 127.0f : r;
  *out = vrt::SaturatingCast<int8_t>(r);  // NaN stores 0
}

inline void Store(float v, uint8_t* out) {
  if (v < 0.0f) {
    *out = 0;
    return;
  }
  *out = vrt::SaturatingCast<uint8_t>(v > 255.0f ? 255.0f : v);  // NaN stores 0
}

inline float32x4_t LoadAsFloat(const float* x) { return vld1q_f32(x); }
inline float32x4_t LoadAsFloat(const int32_t* x) { return vcvtq_f32_s32(vld1q_s32(x)); }

// The lanes' codes in their low bytes, for codes of [lo, hi] (-128..127 or
// 0..255): x / s + z clamped to the bounds (clamping before rounding gives
// the same codes, the bounds being integers), then rounded ties to even by
// the rounding shift. The comparisons leave NaN lanes as they are; the mask
// makes them 0.
inline uint32x4_t CodeBits(float32x4_t x, float32x4_t s, float32x4_t z, float32x4_t lo,
                           float32x4_t hi) {
  float32x4_t v = vaddq_f32(vrt::DivF32x4(x, s), z);
  const uint32x4_t number = vceqq_f32(v, v);
  v = vbslq_f32(vcltq_f32(v, lo), lo, v);
  v = vbslq_f32(vcgtq_f32(v, hi), hi, v);
  const float32x4_t shifted = vaddq_f32(v, vdupq_n_f32(kRoundingShift));
  return vandq_u32(vreinterpretq_u32_f32(shifted), number);
}

// The low byte of every 32-bit lane of a, b, c and d, in order.
inline uint8x16_t LowBytes(uint32x4_t a, uint32x4_t b, uint32x4_t c, uint32x4_t d) {
  const uint8x16_t ab = vuzp1q_u8(vreinterpretq_u8_u32(a), vreinterpretq_u8_u32(b));
  const uint8x16_t cd = vuzp1q_u8(vreinterpretq_u8_u32(c), vreinterpretq_u8_u32(d));
  return vuzp1q_u8(ab, cd);
}

// y[i] for one run of n elements sharing scale s and zero point z: sixteen
// lanes at a time, the rest one by one.
template <typename X, typename Y>
void QuantizeRun(const X* x, uint64_t n, float s, float z, Y* y) {
  const float32x4_t vs = vdupq_n_f32(s);
  const float32x4_t vz = vdupq_n_f32(z);
  const float32x4_t lo = vdupq_n_f32(std::numeric_limits<Y>::min());
  const float32x4_t hi = vdupq_n_f32(std::numeric_limits<Y>::max());
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t codes = LowBytes(CodeBits(LoadAsFloat(x + i), vs, vz, lo, hi),
                                      CodeBits(LoadAsFloat(x + i + 4), vs, vz, lo, hi),
                                      CodeBits(LoadAsFloat(x + i + 8), vs, vz, lo, hi),
                                      CodeBits(LoadAsFloat(x + i + 12), vs, vz, lo, hi));
    vst1q_u8(reinterpret_cast<uint8_t*>(y + i), codes);
  }
  for (; i < n; ++i) Store(RoundHalfEven(static_cast<float>(x[i]) / s + z), y + i);
}

template <typename X, typename Y>
void QuantizeAll(const X* x, const float* scale, const Y* zero_point,
                 const LinearQuantizationLayer::Broadcast& b, Y* y) {
  uint64_t i = 0;
  for (uint64_t o = 0; o < b.outer; ++o) {
    for (uint64_t k = 0; k < b.length; ++k, i += b.inner) {
      const float z = zero_point == nullptr ? 0.0f : static_cast<float>(zero_point[k]);
      QuantizeRun(x + i, b.inner, scale[k], z, y + i);
    }
  }
}

template <typename X>
void QuantizeTo(const X* x, const float* scale, const NDArray* zero_point,
                const LinearQuantizationLayer::Broadcast& b, NDArray* y) {
  if (y->dtype() == kInt8) {
    QuantizeAll(x, scale, zero_point ? zero_point->Dptr<int8_t>() : nullptr, b, y->Dptr<int8_t>());
  } else {
    QuantizeAll(x, scale, zero_point ? zero_point->Dptr<uint8_t>() : nullptr, b,
                y->Dptr<uint8_t>());
  }
}

bool SameShape(const NDArray& a, const NDArray& b) { return a.Shape() == b.Shape(); }

}  // namespace

int LinearQuantizationLayer::Init(const AttributeMap& attributes) {
  const std::string type = GetType();
  const int status = ReadValue(attributes, &num_inputs_, "num_inputs", type);
  if (status != 0) return status;
  return ReadValueWithDefault(attributes, &axis_, "axis", 1, type);
}

int LinearQuantizationLayer::Forward(const std::vector<NDArray*>& inputs,
                                     std::vector<NDArray*>& outputs) {
  // The type name is formed only for a record.
  const auto label = [this] { return GetType(); };
  if (inputs.size() != 2 && inputs.size() != 3) {
    VANTO_OP_ERROR(label()) << "bottom_blobs size is equal to 2 or 3.";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR(label()) << "top_blobs size is equal to 1";
    return -1;
  }
  const NDArray& x = *inputs[0];
  const NDArray& scale = *inputs[1];
  NDArray* y = outputs[0];
  if (ValidInputs(&x, &scale, y) != 0) return -1;
  const NDArray* zero_point = inputs.size() == 3 ? inputs[2] : nullptr;
  if (zero_point != nullptr) {
    if (zero_point->dtype() != ZeroPointType(x, *y)) {
      VANTO_OP_ERROR(label()) << ZeroPointTypeMessage();
      return -1;
    }
    if (!SameShape(*zero_point, scale)) {
      VANTO_OP_ERROR(label()) << "scale shape is not equal to zero_point.";
      return -1;
    }
  }

  const TShape& xs = x.Shape();
  const uint64_t count = ElementCount(xs);
  Broadcast b{1, 1, count};
  if (scale.ndim() != 0 && scale.Shape().ProdSize() != 1) {
    const int rank = static_cast<int>(x.ndim());
    const int axis = x.CanonicalAxis(axis_);
    if (axis < 0 || axis >= rank) {
      VANTO_OP_ERROR(label()) << "The range of axis is [0, r]";
      return -1;
    }
    b.outer = ExtentProduct(xs, 0, static_cast<uint32_t>(axis));
    b.length = xs[axis];
    b.inner = ExtentProduct(xs, static_cast<uint32_t>(axis) + 1, xs.ndim());
    if (scale.ndim() != 1 || scale.Shape()[0] != b.length) {
      VANTO_OP_ERROR(label()) << "scale must be 1D tensor with size broadcast_dim";
      return -1;
    }
  }
  if (b.outer < 1 || b.length < 1 || count == 0) return 0;
  // Every tensor is read through its typed address: none may lack storage.
  if (x.RawData() == nullptr || y->RawData() == nullptr || scale.Dptr<float>() == nullptr ||
      (zero_point != nullptr && zero_point->RawData() == nullptr)) {
    return -1;
  }
  Compute(x, scale.Dptr<float>(), zero_point, b, y);
  return 0;
}

int CheckQuantizationInputs(const QuantizationInputRules& rules, const NDArray* x,
                            const NDArray* scale, const NDArray* y) {
  const char* message = nullptr;
  if (!rules.x_type(x->dtype())) {
    message = rules.x_message;
  } else if (!rules.y_type(y->dtype())) {
    message = rules.y_message;
  } else if (!SameShape(*x, *y)) {
    message = rules.shape_message;
  } else if (scale->dtype() != kFloat32) {
    message = "scale dtype only supprt float.";
  } else if (scale->ndim() > 1) {
    message = "scale should be scalar or 1\u2014D tensor.";
  }
  if (message == nullptr) return 0;
  VANTO_OP_ERROR(rules.label) << message;
  return -1;
}

int ValidInput(const NDArray* x, const NDArray* scale, NDArray* y) {
  static const QuantizationInputRules rules{kType,
                                            [](TypeFlag t) { return t == kFloat32 || t == kInt32; },
                                            "x dtype only supprt float and int32.",
                                            [](TypeFlag t) { return t == kInt8 || t == kUint8; },
                                            "y dtype only supprt int8 and uint8.",
                                            "x size is not equal to y shape."};
  return CheckQuantizationInputs(rules, x, scale, y);
}

int QuantizeLinear::ValidInputs(const NDArray* x, const NDArray* scale, NDArray* y) const {
  return ValidInput(x, scale, y);
}

TypeFlag QuantizeLinear::ZeroPointType(const NDArray&, const NDArray& y) const { return y.dtype(); }

const char* QuantizeLinear::ZeroPointTypeMessage() const {
  return "zero_point dtyep is not equal to y dtype.";
}

void QuantizeLinear::Compute(const NDArray& x, const float* scale, const NDArray* zero_point,
                             const Broadcast& b, NDArray* y) const {
  if (x.dtype() == kFloat32) {
    QuantizeTo(x.Dptr<float>(), scale, zero_point, b, y);
  } else {
    QuantizeTo(x.Dptr<int32_t>(), scale, zero_point, b, y);
  }
}

VANTO_REGISTER_LAYER(QuantizeLinear);

}  // namespace dnn
}  // namespace vanto
