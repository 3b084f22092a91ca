#include "layer/const_of_shape.h"

#include <cstring>

#include "layer/gather.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

ConstantOfShape::ConstantOfShape() : default_value_({1}, kFloat32) {
  if (float* zero = default_value_.Dptr<float>()) *zero = 0.0f;
}

int ConstantOfShape::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &value_, "value", default_value_, "ConstantOfShape");
}

int ConstantOfShape::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("ConstantOfShape", inputs.size(), outputs.size(), 1, 1)) return -1;
  const NDArray& shape = *inputs[0];
  NDArray* y = outputs[0];
  if (!gather::DataTypeSupported("ConstantOfShape", value_.dtype())) return -1;
  if (ElementCount(value_.Shape()) == 0) {
    VANTO_OP_ERROR("ConstantOfShape") << "value should hold at least one element";
    return -1;
  }
  if (shape.dtype() != kInt64) {
    LogUnsupportedDtype("ConstantOfShape", "int64", shape.dtype());
    return -1;
  }
  // A shape of rank 0 or without elements asks for one element.
  const uint64_t l = shape.ndim() == 0 ? 0 : ElementCount(shape.Shape());
  const int64_t* s = l != 0 ? shape.Dptr<int64_t>() : nullptr;
  if (l != 0 && s == nullptr) return -1;
  // The product of the values. One of 0 or below (a zero value, or an odd
  // number of negative ones) asks for no element: nothing is written. A
  // positive product of negative values names no shape and matches no output.
  uint64_t magnitude = 1;
  bool negative = false, any_negative = false;
  for (uint64_t i = 0; i < l; ++i) {
    const uint64_t v = s[i] < 0 ? uint64_t{0} - static_cast<uint64_t>(s[i]) : uint64_t(s[i]);
    magnitude = CountProduct(magnitude, v);
    negative = negative != (s[i] < 0);
    any_negative = any_negative || s[i] < 0;
  }
  const uint64_t count = magnitude == 0 || negative ? 0
                         : any_negative             ? kTooManyElements
                                                    : magnitude;
  if (!OutputFits("ConstantOfShape", *y, value_.dtype(), count, /*at_least=*/true)) return -1;
  if (count == 0) return 0;
  const auto* v = static_cast<const uint8_t*>(value_.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (v == nullptr || dst == nullptr) return -1;
  const size_t size = TypeSizeOf(value_.dtype());
  for (uint64_t i = 0; i < count; ++i) std::memcpy(dst + i * size, v, size);
  return 0;
}

VANTO_REGISTER_LAYER(ConstantOfShape);

}  // namespace dnn
}  // namespace vanto
