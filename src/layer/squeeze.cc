/*
 * Forwards the single input into the first output through CopyIntoOutput, naming the operator
 * "Squeeze".
 */
#include "layer/squeeze.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {

int Squeeze::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return CopyIntoOutput("Squeeze", false, *inputs[0], outputs[0]);
}

VANTO_REGISTER_LAYER(Squeeze);

}  // namespace dnn
}  // namespace vanto
