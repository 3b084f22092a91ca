#include "layer/crelu.h"

#include <cstring>

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int CRelu::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &bias_filler_, "bias_filler", 0.0f, "CRelu");
}

int CRelu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.empty() || outputs.empty()) return -1;
  const NDArray& in = *inputs[0];
  if (in.ndim() != 4) {
    VANTO_OP_ERROR("CRelu") << "Input should be 4 dimensions";
    return -1;
  }
  unary::FloatMap m;
  if (unary::PrepareFloatMap("CRelu", inputs, outputs, 2, &m) != 0) return -1;
  const uint64_t count = m.n;
  if (count == 0) return 0;
  const uint64_t items = in.Shape()[0];
  const uint64_t plane = count / items;  // C x H x W
  // Per item: the channels of x, then those of -x.
  float* buffer = static_cast<float*>(fast_malloc(2 * count * sizeof(float)));
  if (buffer == nullptr) {
    VANTO_OP_ERROR("CRelu") << "alloc memory failed!";
    return -1;
  }
  for (uint64_t n = 0; n < items; ++n) {
    const float* x = m.x + n * plane;
    float* pos = buffer + 2 * n * plane;
    float* neg = pos + plane;
    std::memcpy(pos, x, plane * sizeof(float));
    for (uint64_t j = 0; j < plane; ++j) neg[j] = -x[j];
  }
  const float bias = bias_filler_;
  for (uint64_t i = 0; i < 2 * count; ++i) {
    const float v = buffer[i] + bias;
    m.y[i] = v > 0.0f ? v : 0.0f;
  }
  fast_free(buffer);
  return 0;
}

VANTO_REGISTER_LAYER(CRelu);

}  // namespace dnn
}  // namespace vanto
