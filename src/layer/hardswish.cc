/*
 * Implements HardSwish as a float32 element map through unary::ForwardFloatMap: x times (x + 3) /
 * 6, clamped to [0, 1].
 */
#include "layer/hardswish.h"

namespace vanto {
namespace dnn {

int HardSwish::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("HardSwish", inputs, outputs, [](float x) {
    float c = (x + 3.0f) / 6.0f;
    c = c < 1.0f ? (c > 0.0f ? c : 0.0f) : 1.0f;
    return x * c;
  });
}

VANTO_REGISTER_LAYER(HardSwish);

}  // namespace dnn
}  // namespace vanto
