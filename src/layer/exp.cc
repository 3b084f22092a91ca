#include "layer/exp.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Exp::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Exp", inputs, outputs, [](float x) { return expf(x); });
}

VANTO_REGISTER_LAYER(Exp);

}  // namespace dnn
}  // namespace vanto
