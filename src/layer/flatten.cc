/*
 * Copies its single input into an output whose shape is already fixed; Init stores axis, which
 * Forward never reads.
 */
#include "layer/flatten.h"

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int Flatten::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", 1, "Flatten");
}

int Flatten::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return CopyIntoOutput("Flatten", true, *inputs[0], outputs[0]);
}

VANTO_REGISTER_LAYER(Flatten);

}  // namespace dnn
}  // namespace vanto
