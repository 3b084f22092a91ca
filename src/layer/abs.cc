/*
 * Abs clears each float32 element's sign bit through the shared unary float map.
 */
#include "layer/abs.h"

#include <cstring>

namespace vanto {
namespace dnn {

int Abs::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return unary::ForwardFloatMap("Abs", inputs, outputs, [](float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    // -0 becomes +0, and NaN keeps its payload.
    bits &= 0x7fffffffu;
    std::memcpy(&x, &bits, 4);
    return x;
  });
}

VANTO_REGISTER_LAYER(Abs);

}  // namespace dnn
}  // namespace vanto
