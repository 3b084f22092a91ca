/*
 * Registers the Or operator; its Forward passes the tensors to the shared logical forward with the
 * Or flag set.
 */
#include "layer/or.h"

#include "layer/comparison_patterns.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {

int Or::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return compare::LogicalForward</*kOr=*/true>("Or", inputs, outputs);
}

VANTO_REGISTER_LAYER(Or);

}  // namespace dnn
}  // namespace vanto
