// Greater: out = (data0 > data1) as bool bytes, for int8, int32 and float32
// operands of one type, under the comparison patterns
// (layer/comparison_patterns.h). NaN on either side gives 0.
#ifndef SRC_LAYER_GREATER_H_
#define SRC_LAYER_GREATER_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Greater : public VantrelLayer {
 public:
  std::string GetType() const override { return "Greater"; }
  int GetInputCount() const override { return 2; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Greater_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GREATER_H_
