#include "layer/softplus.h"

#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int Softplus::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // ln(exp(x) + 1) as written: no guard, exp overflows to +inf above 88.72.
  return unary::ForwardFloatMapF32x4("Softplus", inputs, outputs, [](float32x4_t x) {
    return vrt::LogF32x4(vaddq_f32(vrt::ExpF32x4(x), vdupq_n_f32(1.0f)));
  });
}

VANTO_REGISTER_LAYER(Softplus);

}  // namespace dnn
}  // namespace vanto
