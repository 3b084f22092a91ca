#include "layer/elu.h"

#include <cmath>

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int Elu::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &alpha_value_, "alpha_value", 1.0f, "Elu");
}

int Elu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float alpha = alpha_value_;
  return unary::ForwardFloatMap("Elu", inputs, outputs, [alpha](float x) {
    return x >= 0.0f ? x : (expf(x) - 1.0f) * alpha;
  });
}

VANTO_REGISTER_LAYER(Elu);

}  // namespace dnn
}  // namespace vanto
