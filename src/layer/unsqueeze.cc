/*
 * Unsqueeze's forward pass hands the first input to CopyIntoOutput for the first output, then
 * registers the layer.
 */
#include "layer/unsqueeze.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {

int Unsqueeze::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return CopyIntoOutput("Unsqueeze", false, *inputs[0], outputs[0]);
}

VANTO_REGISTER_LAYER(Unsqueeze);

}  // namespace dnn
}  // namespace vanto
