#include "layer/reshape.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {

int Reshape::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  // The plan may let the output share the input's storage: nothing to move.
  const void* src = x.RawData();
  if (src != nullptr && src == y->RawData()) return 0;
  return CopyIntoOutput("Reshape", true, x, y);
}

VANTO_REGISTER_LAYER(Reshape);

}  // namespace dnn
}  // namespace vanto
