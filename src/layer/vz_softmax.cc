/*
 * Applies softmax along one axis of a float tensor. softmax::CheckForward validates the inputs and
 * resolves the axis. The shape is then split into outer × c × inner, and the shared kernels
 * normalise either contiguous rows or strided columns.
 */
#include "layer/vz_softmax.h"

#include "layer/layer_registry.h"
#include "layer/softmax.h"
#include "layer/softmax_kernel.h"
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
  // For example, shape [2, 3, 4, 5] with axis 1 gives outer 2, c 3 and inner 20.
  for (uint32_t i = static_cast<uint32_t>(axis) + 1; i < shape.ndim(); ++i) inner *= shape[i];
  const uint32_t c = shape[axis];
  const float* x = inputs[0]->Dptr<float>();
  float* y = outputs[0]->Dptr<float>();
  // Empty tensors succeed before the data pointers are checked.
  if (outer == 0 || c == 0 || inner == 0) return 0;
  if (x == nullptr || y == nullptr) return -1;
  const size_t block = size_t{c} * inner;
  // With inner 1 every softmax run is contiguous, so all outer rows go to the kernel in one call.
  if (inner == 1) {
    softmax::SoftmaxRows(x, y, outer, c, /*clamp_at_minus_64=*/false);
    return 0;
  }
  for (uint32_t o = 0; o < outer; ++o) {
    // Each outer block holds c × inner values, and the softmax runs down columns spaced inner
    // apart.
    softmax::SoftmaxColumns(x + o * block, y + o * block, c, inner);
  }
  return 0;
}

VANTO_REGISTER_LAYER(VzSoftmax);

}  // namespace dnn
}  // namespace vanto
