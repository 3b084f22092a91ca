#include "layer/log_softmax.h"

#include <cmath>

#include "layer/layer_registry.h"
#include "layer/softmax.h"
#include "layer/softmax_kernel.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int LogSoftmax::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", 1, "LogSoftmax");
}

int LogSoftmax::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float* x = nullptr;
  float* y = nullptr;
  uint32_t rows = 0, width = 0;
  if (softmax::PrepareRows("LogSoftmax", axis_, inputs, outputs, &x, &y, &rows, &width) != 0) {
    return -1;
  }
  for (uint32_t r = 0; r < rows; ++r, x += width, y += width) {
    const float m = softmax::RowMax(x, width);
    // The sum of exp(x - max) goes through y, which then takes x - max - log(sum).
    const float l = logf(softmax::ExpRow(x, y, width, m, /*clamp_at_minus_64=*/false));
    for (uint32_t j = 0; j < width; ++j) y[j] = (x[j] - m) - l;
  }
  return 0;
}

VANTO_REGISTER_LAYER(LogSoftmax);

}  // namespace dnn
}  // namespace vanto
