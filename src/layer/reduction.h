// Reduction: one float32 tensor reduced over a list of axes by one of eight
// kinds ("reduction_type"): 1 sum, 2 sum of absolute values (stepped in
// double), 3 sum of squares, 4 mean, 5 maximum, 6 logarithm of the sum,
// 7 minimum, 8 product. Axis handling: layer/reduce_axes.h.
#ifndef SRC_LAYER_REDUCTION_H_
#define SRC_LAYER_REDUCTION_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/reduce_axes.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Reduction : public VantrelLayer {
 public:
  // "reduction_type" (int, required; not checked here), "axes" (list of int,
  // default empty).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Reduction"; }
  // Y is zero-filled before the kind is checked: an unknown kind leaves
  // zeros and returns -1.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<reduce::State> state_;
  int reduction_type_ = 0;
  std::vector<int> axes_;
};

Layer* Reduction_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_REDUCTION_H_
