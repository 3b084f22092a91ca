// Equal: out = (data0 == data1) as bool bytes, for bool (byte identity),
// int32, int64 and float32 operands of one type, under the comparison
// patterns (layer/comparison_patterns.h). NaN is unequal to everything;
// +0 equals -0.
#ifndef SRC_LAYER_EQUAL_H_
#define SRC_LAYER_EQUAL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Equal : public VantrelLayer {
 public:
  std::string GetType() const override { return "Equal"; }
  int GetInputCount() const override { return 2; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Equal_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_EQUAL_H_
