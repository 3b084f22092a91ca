/*
 * Maps each float32 element to its sign with a scalar lambda, and the comparisons send NaN and
 * both zeros to +0.
 */
#include "layer/sign.h"

namespace vanto {
namespace dnn {

int Sign::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap(
      "Sign", inputs, outputs, [](float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); });
}

VANTO_REGISTER_LAYER(Sign);

}  // namespace dnn
}  // namespace vanto
