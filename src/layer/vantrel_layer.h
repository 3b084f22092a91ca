// Base of every built-in operator: adapts Layer to an attribute map and a
// two-argument Forward. Its two additions come after Layer's six virtual
// operations and are part of the plug-in ABI as well.
//
// A built-in operator overrides the destructor, GetType and the two-argument
// Forward; the map-taking Init when it has attributes (read them with
// ReadValue / ReadValueWithDefault of util/common.h); GetInputCount or
// GetOutputCount when it does not take one input and give one output.
#ifndef SRC_LAYER_VANTREL_LAYER_H_
#define SRC_LAYER_VANTREL_LAYER_H_

#include <vector>

#include "layer/layer.h"

namespace vanto {
namespace dnn {

class VANTO_DNN_EXPORT VantrelLayer : public Layer {
 public:
  ~VantrelLayer() override;
  // Hands the NodeAttribute's map to Init(const AttributeMap&). -1 when
  // `attribute` is not a NodeAttribute.
  int Init(const Attribute& attribute) override;
  // The two-argument Forward; `ctrl` is not passed on.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs,
              const qxDNNInferCtrlParam* ctrl) override;

  // The default reads nothing and succeeds.
  virtual int Init(const AttributeMap& attributes);
  virtual int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) = 0;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_VANTREL_LAYER_H_
