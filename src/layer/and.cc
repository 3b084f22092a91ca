/*
 * And passes its two bool inputs to the shared logical kernel with kOr false, which selects
 * conjunction.
 */
#include "layer/and.h"

#include "layer/comparison_patterns.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {

int And::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return compare::LogicalForward</*kOr=*/false>("And", inputs, outputs);
}

VANTO_REGISTER_LAYER(And);

}  // namespace dnn
}  // namespace vanto
