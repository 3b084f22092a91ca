#include "layer/log.h"

#include <cmath>

namespace vanto {
namespace dnn {

int Log::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Log", inputs, outputs, [](float x) { return logf(x); });
}

VANTO_REGISTER_LAYER(Log);

}  // namespace dnn
}  // namespace vanto
