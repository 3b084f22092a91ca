/*
 * Reads ArgMin's "axis" attribute, with a default of 0, and registers the layer by name.
 */
#include "layer/arg_min.h"

#include "layer/layer_registry.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int ArgMin::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", 0, "ArgMin");
}

VANTO_REGISTER_LAYER(ArgMin);

}  // namespace dnn
}  // namespace vanto
