// ReduceLogSumExp: log(sum(exp(x))) over a list of axes (layer/reduce_axes.h)
// for float32 and float64. No maximum is subtracted: an element whose
// exponential overflows gives +inf.
#ifndef SRC_LAYER_REDUCELOGSUMEXP_H_
#define SRC_LAYER_REDUCELOGSUMEXP_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/reduce_axes.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ReduceLogSumExp : public VantrelLayer {
 public:
  // "axes" (list of int, default empty).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ReduceLogSumExp"; }
  // Outside the whole-tensor case every element of Y ends as a logarithm, so
  // a tail beyond the reduced values holds -inf.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<reduce::State> state_;
  std::vector<int> axes_;
};

Layer* ReduceLogSumExp_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_REDUCELOGSUMEXP_H_
