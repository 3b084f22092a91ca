// Less: out = (A < B) as bool bytes for operands of one of ten integer and
// floating types, under the comparison patterns
// (layer/comparison_patterns.h). Integers compare in their own signedness;
// NaN on either side gives 0, and -0 is not less than +0.
#ifndef SRC_LAYER_LESS_H_
#define SRC_LAYER_LESS_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Less : public VantrelLayer {
 public:
  std::string GetType() const override { return "Less"; }
  int GetInputCount() const override { return 2; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Less_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LESS_H_
