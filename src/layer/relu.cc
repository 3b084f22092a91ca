/*
 * Registers the Relu layer, whose forward pass hands the float32 element map to the shared unary
 * helper.
 */
#include "layer/relu.h"

namespace vanto {
namespace dnn {

int Relu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Relu", inputs, outputs,
                                [](float x) { return x < 0.0f ? 0.0f : x; });
}

VANTO_REGISTER_LAYER(Relu);

}  // namespace dnn
}  // namespace vanto
