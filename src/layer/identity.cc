/*
 * Copies input 0 into output 0 through CopyIntoOutput without a count record; an empty input or
 * output vector gives -1.
 */
#include "layer/identity.h"

namespace vanto {
namespace dnn {

int Identity::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.empty() || outputs.empty()) return -1;
  return CopyIntoOutput("Identity", /*count_record=*/false, *inputs[0], outputs[0]);
}

VANTO_REGISTER_LAYER(Identity);

}  // namespace dnn
}  // namespace vanto
