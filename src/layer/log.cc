/*
 * Hands the float32 vector log to the shared unary map, which checks the tensors and applies the
 * log.
 */
#include "layer/log.h"

#include "vrt/neon_math.h"

namespace vanto {
namespace dnn {

int Log::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMapF32x4("Log", inputs, outputs, vrt::LogF32x4);
}

VANTO_REGISTER_LAYER(Log);

}  // namespace dnn
}  // namespace vanto
