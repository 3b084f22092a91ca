#include "layer/selu.h"

#include <cmath>

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int Selu::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &alpha_, "alpha", 1.6732632f, "Selu") != 0) return -1;
  return ReadValueWithDefault(attributes, &gamma_, "gamma", 1.0507010f, "Selu");
}

int Selu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float alpha = alpha_;
  const float gamma = gamma_;
  return unary::ForwardFloatMap("Selu", inputs, outputs, [alpha, gamma](float x) {
    if (!(x <= 0.0f)) return gamma * x;
    const double a = alpha;
    return static_cast<float>(std::fma(a, std::exp(static_cast<double>(x)), -a) *
                              static_cast<double>(gamma));
  });
}

VANTO_REGISTER_LAYER(Selu);

}  // namespace dnn
}  // namespace vanto
