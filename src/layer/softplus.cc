#include "layer/softplus.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Softplus::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Softplus", inputs, outputs,
                                [](float x) { return logf(expf(x) + 1.0f); });
}

VANTO_REGISTER_LAYER(Softplus);

}  // namespace dnn
}  // namespace vanto
