/*
 * Adapts Layer's virtual interface to VantrelLayer's simpler forms. Init by Attribute unwraps a
 * NodeAttribute into its map and passes it to the map-taking Init. The three-argument Forward
 * drops its control parameter and calls the two-argument one.
 */
#include "layer/vantrel_layer.h"

#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

VantrelLayer::~VantrelLayer() = default;

int VantrelLayer::Init(const Attribute& attribute) {
  // Pointer cast: no exception may cross into a plug-in.
  const auto* node_attribute = dynamic_cast<const NodeAttribute*>(&attribute);
  // A failed pointer cast gives null rather than throwing, so a foreign attribute is logged and
  // refused here before any operator code runs.
  if (node_attribute == nullptr) {
    VANTO_LOG(LS_ERROR) << "layer " << GetType() << " needs a node attribute";
    return -1;
  }
  return Init(node_attribute->attr_map());
}

int VantrelLayer::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs,
                          const qxDNNInferCtrlParam* ctrl) {
  (void)ctrl;
  return Forward(inputs, outputs);
}

// Operators without attributes rely on this default, so Init succeeds for them with any map.
int VantrelLayer::Init(const AttributeMap& attributes) {
  (void)attributes;
  return 0;
}

}  // namespace dnn
}  // namespace vanto
