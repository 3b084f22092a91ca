// ScatterElements: copies the data (int8, int32 or float32) to the output,
// then writes updates[p] at p's coordinates with the axis coordinate
// replaced by indices[p] (int32, negative counting from the end). Of updates
// landing on one element, the later position along the axis wins.
#ifndef SRC_LAYER_SCATTER_ELEMENTS_H_
#define SRC_LAYER_SCATTER_ELEMENTS_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ScatterElements : public VantrelLayer {
 public:
  // "axis" (int, default 0).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 3; }
  std::string GetType() const override { return "ScatterElements"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<std::vector<uint32_t>> targets_;  // the checked index of every write
  int axis_ = 0;
};

Layer* ScatterElements_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SCATTER_ELEMENTS_H_
