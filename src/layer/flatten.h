// Flatten: copies its input into the plan-shaped output; "axis" is read and
// kept but the output's shape alone decides the result.
#ifndef SRC_LAYER_FLATTEN_H_
#define SRC_LAYER_FLATTEN_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Flatten : public VantrelLayer {
 public:
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Flatten"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int axis_ = 1;
};

Layer* Flatten_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_FLATTEN_H_
