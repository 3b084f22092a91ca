#include "layer/crelu.h"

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
  // Per item: the channels of x, then those of -x, each shifted and
  // rectified. Items run from the last, and each writes its -x half first,
  // so that an output sharing the input's storage reads every input element
  // before it is overwritten.
  const float bias = bias_filler_;
  for (uint64_t n = items; n-- > 0;) {
    const float* x = m.x + n * plane;
    float* pos = m.y + 2 * n * plane;
    float* neg = pos + plane;
    for (uint64_t j = 0; j < plane; ++j) {
      const float v = -x[j] + bias;
      neg[j] = v > 0.0f ? v : 0.0f;
    }
    for (uint64_t j = 0; j < plane; ++j) {
      const float v = x[j] + bias;
      pos[j] = v > 0.0f ? v : 0.0f;
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(CRelu);

}  // namespace dnn
}  // namespace vanto
