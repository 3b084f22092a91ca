/*
 * Softsign layer: maps each float32 element x to x / (|x| + 1) through the shared unary map
 * helper.
 */
#include "layer/softsign.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Softsign::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Softsign", inputs, outputs,
                                [](float x) { return x / (std::fabs(x) + 1.0f); });
}

VANTO_REGISTER_LAYER(Softsign);

}  // namespace dnn
}  // namespace vanto
