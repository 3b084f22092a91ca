#include "layer/dequantize_linear.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {

namespace {

template <typename X>
void DequantizeAll(const X* x, const float* scale, const X* zero_point,
                   const LinearQuantizationLayer::Broadcast& b, float* y) {
  uint64_t i = 0;
  for (uint64_t o = 0; o < b.outer; ++o) {
    for (uint64_t k = 0; k < b.length; ++k) {
      const float s = scale[k];
      const int32_t z = zero_point == nullptr ? 0 : zero_point[k];
      for (uint64_t j = 0; j < b.inner; ++j, ++i) {
        y[i] = static_cast<float>(static_cast<int32_t>(x[i]) - z) * s;
      }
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
