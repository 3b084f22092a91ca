#include "layer/tanh.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Tanh::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Tanh", inputs, outputs, [](float x) { return tanhf(x); });
}

VANTO_REGISTER_LAYER(Tanh);

}  // namespace dnn
}  // namespace vanto
