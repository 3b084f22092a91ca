/*
 * Computes an elementwise power of two float tensors in Power::Forward. It checks the operand
 * count, every dtype, the element counts, output capacity and the buffer pointers before anything
 * is written. It then raises each base element to the exponent element at the same flat index.
 */
#include "layer/power.h"

#include <cmath>

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

int Power::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const NDArray& base = *inputs[0];
  const NDArray& exponent = *inputs[1];
  const NDArray& out = *outputs[0];
  if (!unary::IsFloat("Power", base) || !unary::IsFloat("Power", exponent) ||
      !unary::IsFloat("Power", out)) {
    return -1;
  }
  const uint32_t n = base.Shape().ProdSize();
  // Only total counts are compared, so a [2, 3] base pairs with a [6] exponent by flat index.
  if (exponent.Shape().ProdSize() != n) {
    VANTO_OP_ERROR("Power") << "exponent size is not equal base size";
    return -1;
  }
  if (!unary::OutputHolds("Power", out, n)) return -1;
  const float* b = base.Dptr<float>();
  const float* e = exponent.Dptr<float>();
  float* y = out.Dptr<float>();
  if (b == nullptr || e == nullptr || y == nullptr) return -1;
  for (uint32_t i = 0; i < n; ++i) y[i] = powf(b[i], e[i]);
  return 0;
}

VANTO_REGISTER_LAYER(Power);

}  // namespace dnn
}  // namespace vanto
