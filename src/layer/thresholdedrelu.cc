/*
 * Registers ThresholdedRelu: Init reads alpha (default 1.0), and Forward maps each float through x
 * > alpha ? x : 0.
 */
#include "layer/thresholdedrelu.h"

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int ThresholdedRelu::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &alpha_, "alpha", 1.0f, "ThresholdedRelu");
}

int ThresholdedRelu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // Copying alpha_ into a local lets the lambda capture a float by value instead of this.
  const float alpha = alpha_;
  return unary::ForwardFloatMap("ThresholdedRelu", inputs, outputs,
                                [alpha](float x) { return x > alpha ? x : 0.0f; });
}

VANTO_REGISTER_LAYER(ThresholdedRelu);

}  // namespace dnn
}  // namespace vanto
