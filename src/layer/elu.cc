#include "layer/elu.h"

#include "layer/unary_map.h"
#include "util/common.h"
#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int Elu::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &alpha_value_, "alpha_value", 1.0f, "Elu");
}

int Elu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // x where x >= 0 (-0 included), else (exp(x) - 1) alpha with exp(x) - 1
  // from expm1, free of the cancellation near 0; NaN takes the product.
  const float32x4_t alpha = vdupq_n_f32(alpha_value_);
  return unary::ForwardFloatMapF32x4("Elu", inputs, outputs, [alpha](float32x4_t x) {
    const uint32x4_t keep = vcgeq_f32(x, vdupq_n_f32(0.0f));
    return vbslq_f32(keep, x, vmulq_f32(vrt::Expm1F32x4(x), alpha));
  });
}

VANTO_REGISTER_LAYER(Elu);

}  // namespace dnn
}  // namespace vanto
