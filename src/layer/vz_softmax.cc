#include "layer/vz_softmax.h"

#include <cmath>

#include "layer/layer_registry.h"
#include "layer/softmax.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int VzSoftmax::Init(const AttributeMap& attributes) {
  return ReadValue(attributes, &axis_, "axis", "VzSoftmax");
}

int VzSoftmax::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  int axis = 0;
  if (softmax::CheckForward("VzSoftmax", axis_, inputs, outputs, &axis) != 0) return -1;
  const TShape& shape = inputs[0]->Shape();
  uint32_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= shape[i];
  for (uint32_t i = static_cast<uint32_t>(axis) + 1; i < shape.ndim(); ++i) inner *= shape[i];
  const uint32_t c = shape[axis];
  const float* x = inputs[0]->Dptr<float>();
  float* y = outputs[0]->Dptr<float>();
  if (outer == 0 || c == 0 || inner == 0) return 0;
  if (x == nullptr || y == nullptr) return -1;
  // The axis is the outer loop so every pass runs over contiguous inner runs.
  std::vector<float> scratch(inner);
  float* acc = scratch.data();
  const size_t block = size_t{c} * inner;
  for (uint32_t o = 0; o < outer; ++o) {
    const float* xb = x + o * block;
    float* yb = y + o * block;
    for (uint32_t p = 0; p < inner; ++p) acc[p] = xb[p];
    for (uint32_t k = 1; k < c; ++k) {
      const float* xk = xb + size_t{k} * inner;
      for (uint32_t p = 0; p < inner; ++p) {
        if (xk[p] > acc[p]) acc[p] = xk[p];
      }
    }
    for (uint32_t k = 0; k < c; ++k) {
      const float* xk = xb + size_t{k} * inner;
      float* yk = yb + size_t{k} * inner;
      for (uint32_t p = 0; p < inner; ++p) yk[p] = expf(xk[p] - acc[p]);
    }
    for (uint32_t p = 0; p < inner; ++p) acc[p] = yb[p];
    for (uint32_t k = 1; k < c; ++k) {
      const float* yk = yb + size_t{k} * inner;
      for (uint32_t p = 0; p < inner; ++p) acc[p] += yk[p];
    }
    for (uint32_t p = 0; p < inner; ++p) acc[p] = 1.0f / acc[p];
    for (uint32_t k = 0; k < c; ++k) {
      float* yk = yb + size_t{k} * inner;
      for (uint32_t p = 0; p < inner; ++p) yk[p] = yk[p] * acc[p];
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(VzSoftmax);

}  // namespace dnn
}  // namespace vanto
