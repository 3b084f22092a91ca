// And: the logical conjunction of two bool tensors under the comparison
// patterns (layer/comparison_patterns.h). Any non-zero byte is true; only 0
// and 1 are written.
#ifndef SRC_LAYER_AND_H_
#define SRC_LAYER_AND_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class And : public VantrelLayer {
 public:
  std::string GetType() const override { return "And"; }
  int GetInputCount() const override { return 2; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* And_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_AND_H_
