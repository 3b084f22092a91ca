/*
 * Init reads alpha and beta, and Forward applies alpha * tanh(beta * x) element by element once
 * CheckTypedMap has accepted the input and output types. Float32 tensors go through a four-lane
 * map whose lambda multiplies by beta, takes the vector tanh and multiplies by alpha. Float64
 * tensors go through MapTyped with a scalar lambda.
 */
#include "layer/scaledtanh.h"

#include <cmath>

#include "layer/unary_map.h"
#include "util/common.h"
#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int ScaledTanh::Init(const AttributeMap& attributes) {
  // If alpha cannot be read, beta is never read and Init returns -1 at once.
  if (ReadValueWithDefault(attributes, &alpha_, "alpha", 1.0f, "ScaledTanh") != 0) return -1;
  return ReadValueWithDefault(attributes, &beta_, "beta", 1.0f, "ScaledTanh");
}

int ScaledTanh::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.empty() || outputs.empty()) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& y = *outputs[0];
  const bool accepted = x.dtype() == kFloat32 || x.dtype() == kFloat64;
  if (unary::CheckTypedMap("ScaledTanh", "input's dtype not equal output's dtype.",
                           "float32 and double", accepted, x, y) != 0) {
    return -1;
  }
  // The members are copied into locals so the lambdas below capture plain values instead of this.
  const float alpha = alpha_;
  const float beta = beta_;
  if (x.dtype() == kFloat32) {
    const float* in = x.Dptr<float>();
    float* out = y.Dptr<float>();
    if (in == nullptr || out == nullptr) return -1;
    // alpha and beta are broadcast to all four lanes once, outside the per-element map.
    const float32x4_t a = vdupq_n_f32(alpha);
    const float32x4_t b = vdupq_n_f32(beta);
    runs::MapF32x4(in, out, x.Shape().ProdSize(),
                   [a, b](float32x4_t v) { return vmulq_f32(a, vrt::TanhF32x4(vmulq_f32(v, b))); });
    return 0;
  }
  return unary::MapTyped<double>(x, y, [=](double v) {
    const float t = tanhf(static_cast<float>(static_cast<double>(beta) * v));
    return static_cast<double>(alpha * t);
  });
}

VANTO_REGISTER_LAYER(ScaledTanh);

}  // namespace dnn
}  // namespace vanto
