/*
 * Hands the whole layer to the shared float32 map helper, with the four-lane vector exp as the
 * per-chunk kernel.
 */
#include "layer/exp.h"

#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int Exp::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMapF32x4("Exp", inputs, outputs, vrt::ExpF32x4);
}

VANTO_REGISTER_LAYER(Exp);

}  // namespace dnn
}  // namespace vanto
