// ReduceL1: the sum of the absolute values (unsigned types: the plain sum)
// over a list of axes (layer/reduce_axes.h), for uint32, int32,
// uint64, int64, float32 and float64, input and output of one type.
//
// Other operators may own one directly: Init from a map holding only "axes",
// then Forward with an output of any size at least the reduced count; the
// reduced values come first and every later element ends as 0.
#ifndef SRC_LAYER_REDUCEL1_H_
#define SRC_LAYER_REDUCEL1_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/reduce_axes.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ReduceL1 : public VantrelLayer {
 public:
  // "axes" (list of int, default empty).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ReduceL1"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<reduce::State> state_;
  std::vector<int> axes_;
};

Layer* ReduceL1_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_REDUCEL1_H_
