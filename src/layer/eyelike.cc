/*
 * Fills a rank-2 output with an identity-style matrix of the configured element type. Init reads k
 * and the optional dtype. Forward checks type, rank and shape, zeroes the whole output, then
 * writes the byte pattern of 1 for the chosen type at each position of diagonal k.
 */
#include "layer/eyelike.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int EyeLike::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &k_, "k", 0, "EyeLike") != 0) return -1;
  // A missing or unreadable dtype is not an error: has_dtype_ stays false and Forward falls back
  // to the input's type.
  has_dtype_ = ReadValue(attributes, &dtype_, "dtype", "EyeLike") == 0;
  return 0;
}

int EyeLike::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!OneInOneOut("EyeLike", inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  const int t = has_dtype_ ? dtype_ : x.dtype();
  if (!IsElevenType(t)) {
    LogUnsupportedDtype(
        "EyeLike", "bool, int8, uint8, int16, uint16, int32, uint32, int64,uint64, float, double",
        t);
    return -1;
  }
  if (y->ndim() != x.ndim()) {
    VANTO_OP_ERROR("EyeLike") << "input's ndim not equal output's ndim!";
    return -1;
  }
  if (x.ndim() != 2) {
    VANTO_OP_ERROR("EyeLike") << "Only 2D tensors are supported!";
    return -1;
  }
  if (y->Shape() != x.Shape()) {
    VANTO_OP_ERROR("EyeLike") << "input's shape not equal output's shape!";
    return -1;
  }
  const uint64_t count = ElementCount(y->Shape());
  if (!OutputFits("EyeLike", *y, static_cast<TypeFlag>(t), count)) return -1;
  if (count == 0) return 0;
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (dst == nullptr) return -1;
  const size_t size = TypeSizeOf(t);
  std::memset(dst, 0, count * size);
  // The element 1 of type t as bytes.
  uint8_t one[8] = {};
  if (t == kFloat32) {
    const float f = 1.0f;
    std::memcpy(one, &f, sizeof f);
  } else if (t == kFloat64) {
    const double d = 1.0;
    std::memcpy(one, &d, sizeof d);
  } else {
    one[0] = 1;  // little-endian integers and bool
  }
  const int64_t rows = y->Shape()[0], cols = y->Shape()[1];
  const int64_t k = k_;
  // For k = 1 on a 3x4 output, i runs 0..2 and marks (0,1), (1,2) and (2,3), flat offsets 1, 6 and
  // 11. For k = -1 it marks (1,0) and (2,1) and skips (3,2), whose row is out of range. An extreme
  // k such as INT32_MIN pushes every position out and leaves all zeros.
  for (int64_t i = 0; i < rows && i < cols; ++i) {
    const int64_t r = k < 0 ? i - k : i;
    const int64_t c = k > 0 ? i + k : i;
    if (r < rows && c < cols) std::memcpy(dst + (r * cols + c) * size, one, size);
  }
  return 0;
}

VANTO_REGISTER_LAYER(EyeLike);

}  // namespace dnn
}  // namespace vanto
