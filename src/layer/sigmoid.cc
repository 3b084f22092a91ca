/*
 * Passes each float32 element through the four-lane vector sigmoid by way of the shared unary map
 * helper.
 */
#include "layer/sigmoid.h"

#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int Sigmoid::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMapF32x4("Sigmoid", inputs, outputs, vrt::SigmoidF32x4);
}

VANTO_REGISTER_LAYER(Sigmoid);

}  // namespace dnn
}  // namespace vanto
