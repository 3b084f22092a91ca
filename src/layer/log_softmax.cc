#include "layer/log_softmax.h"

#include <cmath>

#include "layer/layer_registry.h"
#include "layer/softmax.h"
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
    float m = x[0];
    for (uint32_t j = 1; j < width; ++j) {
      if (x[j] > m) m = x[j];
    }
    float s = 0.0f;
    for (uint32_t j = 0; j < width; ++j) {
      const float d = x[j] - m;
      y[j] = d;
      s += expf(d);
    }
    const float l = logf(s);
    for (uint32_t j = 0; j < width; ++j) y[j] = y[j] - l;
  }
  return 0;
}

VANTO_REGISTER_LAYER(LogSoftmax);

}  // namespace dnn
}  // namespace vanto
