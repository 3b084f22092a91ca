// OneHot: expands class indices into one-hot form. The output has the
// indices' shape with a dimension of extent depth inserted at the axis;
// every element holds values[0] except, per index, the one at the index's
// position along the new dimension, which holds values[1]. Negative indices
// count back from depth.
#ifndef SRC_LAYER_ONEHOT_H_
#define SRC_LAYER_ONEHOT_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class OneHot : public VantrelLayer {
 public:
  // "axis" (int, default -1).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 3; }
  std::string GetType() const override { return "OneHot"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  // The int64 copies of the indices (wrapped in place) and of the depth,
  // kept from call to call.
  struct Scratch {
    std::vector<int64_t> indices;
    std::vector<int64_t> depth;
  };
  InstanceScratch<Scratch> scratch_;
  int axis_ = -1;
};

Layer* OneHot_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ONEHOT_H_
