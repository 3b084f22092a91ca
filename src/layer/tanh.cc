/*
 * Registers the Tanh layer, whose Forward passes its tensors to unary::ForwardFloatMapF32x4 with
 * vrt::TanhF32x4 as the map.
 */
#include "layer/tanh.h"

#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int Tanh::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMapF32x4("Tanh", inputs, outputs, vrt::TanhF32x4);
}

VANTO_REGISTER_LAYER(Tanh);

}  // namespace dnn
}  // namespace vanto
