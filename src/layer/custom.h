// The "Custom" operator: wraps the operator named by the node's string
// attribute "custom_op_name" (every "_VR_API" removed), taken from the
// registry or else from the plug-in creator <name>_layer_creator, and hands
// every call to it. It reports one input and one output, so the wrapped
// operator must take and give exactly one of each.
#ifndef SRC_LAYER_CUSTOM_H_
#define SRC_LAYER_CUSTOM_H_

#include <memory>
#include <string>
#include <vector>

#include "layer/layer.h"

namespace vanto {
namespace dnn {

class Custom : public Layer {
 public:
  ~Custom() override;
  // 0; -1 (see the records in custom.cc); or the wrapped Init's non-zero
  // result.
  int Init(const Attribute& attribute) override;
  // The wrapped Forward with the same arguments; -1 until an Init succeeds.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs,
              const qxDNNInferCtrlParam* ctrl) override;
  // The wrapped operator's type, "Custom" until an Init succeeds.
  std::string GetType() const override;

  // "custom_op_name" with every "_VR_API" removed, scanning left to right and
  // resuming where each occurrence was cut ("A_VR_VR_API_API" -> "A_VR_API").
  static std::string StripApiSuffix(std::string name);

 private:
  std::shared_ptr<Layer> layer_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CUSTOM_H_
