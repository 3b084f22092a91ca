/*
 * Applies the error function element-wise to a float32 or float64 tensor; the output takes the
 * input's type.
 */
#include "layer/erf.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Erf::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.empty() || outputs.empty()) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& y = *outputs[0];
  // CheckTypedMap receives this verdict together with both tensors, so one call refuses both an
  // unsupported type and an input/output type mismatch.
  const bool accepted = x.dtype() == kFloat32 || x.dtype() == kFloat64;
  if (unary::CheckTypedMap("Erf", "input's dtype not equal output's dtype!", "float32 and double",
                           accepted, x, y) != 0) {
    return -1;
  }
  if (x.dtype() == kFloat32) return unary::MapTyped<float>(x, y, [](float v) { return erff(v); });
  return unary::MapTyped<double>(x, y, [](double v) { return std::erf(v); });
}

VANTO_REGISTER_LAYER(Erf);

}  // namespace dnn
}  // namespace vanto
