/*
 * Rounds each float32 element up to an integer through the shared unary float map; -1.5 gives -1.
 */
#include "layer/ceil.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Ceil::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Ceil", inputs, outputs, [](float x) { return std::ceil(x); });
}

VANTO_REGISTER_LAYER(Ceil);

}  // namespace dnn
}  // namespace vanto
