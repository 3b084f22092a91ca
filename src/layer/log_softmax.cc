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
  int axis = 0;
  if (softmax::CheckForward("LogSoftmax", axis_, inputs, outputs, &axis) != 0) return -1;
  uint32_t rows = 0, width = 0;
  softmax::RowsAtAxis(inputs[0]->Shape(), axis, &rows, &width);
  const float* x = inputs[0]->Dptr<float>();
  float* y = outputs[0]->Dptr<float>();
  if (rows == 0 || width == 0) return 0;
  if (x == nullptr || y == nullptr) return -1;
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
