/*
 * Runs the Softmax layer: it checks the single float32 input and output, views the tensor as rows
 * at the axis, and passes those rows to the vector row kernel with the exponent clamp on.
 * CheckForward does the checks and yields the canonical axis. PrepareRows turns that axis into a
 * row count and width. Forward calls PrepareRows and then SoftmaxRows. Init must have stored axis_
 * first.
 */
#include "layer/softmax.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/softmax_kernel.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace softmax {

int CheckForward(const char* label, int axis, const std::vector<NDArray*>& inputs,
                 const std::vector<NDArray*>& outputs, int* canonical_axis) {
  if (!OneInOneOut(label, inputs.size(), outputs.size())) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& y = *outputs[0];
  const int n = static_cast<int>(x.ndim());
  // For n = 3, axes -3 through 2 pass. A scalar has n = 0, so no axis passes.
  if (axis < -n || axis > n - 1) {
    VANTO_OP_ERROR(label) << "axis range [-NDim, NDim - 1]";
    return -1;
  }
  if (!BothFloat32(label, x, y)) return -1;
  // Only the element counts are compared, so an output of a different shape with the same count is
  // accepted.
  if (x.Shape().ProdSize() != y.Shape().ProdSize()) {
    VANTO_OP_ERROR(label) << "output size is not equal input size";
    return -1;
  }
  *canonical_axis = x.CanonicalAxis(axis);
  return 0;
}

int PrepareRows(const char* label, int axis, const std::vector<NDArray*>& inputs,
                const std::vector<NDArray*>& outputs, const float** x, float** y, uint32_t* rows,
                uint32_t* width) {
  int a = 0;
  if (CheckForward(label, axis, inputs, outputs, &a) != 0) return -1;
  const TShape& shape = inputs[0]->Shape();
  uint32_t before = 1;
  // Rows are the product of the extents before the axis. For [2, 3, 4] at axis 1, rows = 2 and
  // width = 24 / 2 = 12.
  for (int i = 0; i < a; ++i) before *= shape[i];
  *rows = before;
  *width = before == 0 ? 0 : shape.ProdSize() / before;
  // A zero extent at or after the axis gives width 0, and rows is then forced to 0.
  if (*width == 0) *rows = 0;
  // Empty tensors succeed here, before either data pointer is read.
  if (*rows == 0) return 0;
  *x = inputs[0]->Dptr<float>();
  *y = outputs[0]->Dptr<float>();
  return *x != nullptr && *y != nullptr ? 0 : -1;
}

}  // namespace softmax

int Softmax::Init(const AttributeMap& attributes) {
  return ReadValue(attributes, &axis_, "axis", "Softmax");
}

int Softmax::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float* x = nullptr;
  float* y = nullptr;
  uint32_t rows = 0, width = 0;
  if (softmax::PrepareRows("Softmax", axis_, inputs, outputs, &x, &y, &rows, &width) != 0) {
    return -1;
  }
  softmax::SoftmaxRows(x, y, rows, width, /*clamp_at_minus_64=*/true);
  return 0;
}

VANTO_REGISTER_LAYER(Softmax);

}  // namespace dnn
}  // namespace vanto
