#include "layer/sigmoid.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Sigmoid::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Sigmoid", inputs, outputs, [](float x) {
    return static_cast<float>(1.0 / (std::exp(-static_cast<double>(x)) + 1.0));
  });
}

VANTO_REGISTER_LAYER(Sigmoid);

}  // namespace dnn
}  // namespace vanto
