/*
 * Forward returns -1 when either vector is empty; otherwise CopyIntoOutput copies input 0 into
 * output 0, counting the record.
 */
#include "layer/dropout.h"

namespace vanto {
namespace dnn {

int Dropout::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.empty() || outputs.empty()) return -1;
  return CopyIntoOutput("Dropout", /*count_record=*/true, *inputs[0], outputs[0]);
}

VANTO_REGISTER_LAYER(Dropout);

}  // namespace dnn
}  // namespace vanto
