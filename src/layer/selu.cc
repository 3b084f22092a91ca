#include "layer/selu.h"

#include <cmath>

#include "layer/unary_map.h"
#include "util/common.h"
#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int Selu::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &alpha_, "alpha", 1.6732632f, "Selu") != 0) return -1;
  return ReadValueWithDefault(attributes, &gamma_, "gamma", 1.0507010f, "Selu");
}

int Selu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // gamma x where x > 0 or NaN; else alpha gamma (exp(x) - 1), exp(x) - 1
  // from expm1 and alpha gamma carried as an unevaluated sum hi + lo
  // (hi = alpha gamma rounded, lo its exact error), so the product rounds
  // once. Adding +0 turns the -0 of x = -0 into +0.
  const float hi = alpha_ * gamma_;
  const float lo = std::fma(alpha_, gamma_, -hi);
  const float32x4_t gamma = vdupq_n_f32(gamma_);
  const float32x4_t scale_hi = vdupq_n_f32(hi);
  const float32x4_t scale_lo = vdupq_n_f32(lo);
  return unary::ForwardFloatMapF32x4("Selu", inputs, outputs, [=](float32x4_t x) {
    const float32x4_t e = vrt::Expm1F32x4(x);
    const float32x4_t negative = vfmaq_f32(vmulq_f32(e, scale_lo), e, scale_hi);
    const uint32x4_t at_most_zero = vcleq_f32(x, vdupq_n_f32(0.0f));
    return vbslq_f32(at_most_zero, vaddq_f32(negative, vdupq_n_f32(0.0f)), vmulq_f32(gamma, x));
  });
}

VANTO_REGISTER_LAYER(Selu);

}  // namespace dnn
}  // namespace vanto
