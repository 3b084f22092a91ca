/*
 * Hands the shared float32 map helper a scalar lambda that calls std::floor on each element.
 */
#include "layer/floor.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Floor::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Floor", inputs, outputs, [](float x) { return std::floor(x); });
}

VANTO_REGISTER_LAYER(Floor);

}  // namespace dnn
}  // namespace vanto
