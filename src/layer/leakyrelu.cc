#include "layer/leakyrelu.h"

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int LeakyRelu::Init(const AttributeMap& attributes) {
  return ReadValue(attributes, &alpha_, "alpha", "LeakyRelu");
}

int LeakyRelu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float alpha = alpha_;
  return unary::ForwardFloatMap("LeakyRelu", inputs, outputs,
                                [alpha](float x) { return x > 0.0f ? x : x * alpha; });
}

VANTO_REGISTER_LAYER(LeakyRelu);

}  // namespace dnn
}  // namespace vanto
