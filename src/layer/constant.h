// Constant: writes the float32 tensor of its "value" attribute to the start
// of its output (which holds at least as many elements).
#ifndef SRC_LAYER_CONSTANT_H_
#define SRC_LAYER_CONSTANT_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Constant : public VantrelLayer {
 public:
  // "value" (tensor, required; shared with the attribute).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 0; }
  std::string GetType() const override { return "Constant"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  NDArray value_;
};

Layer* Constant_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CONSTANT_H_
