// ArgMax and ArgMin: the int64 position of the largest (smallest) float32
// element along one axis. Ties keep the first position; NaN is never chosen
// while the slice holds a number (an all-NaN slice gives 0); an empty axis
// gives -1.
#ifndef SRC_LAYER_ARG_MAX_H_
#define SRC_LAYER_ARG_MAX_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {
namespace arg_reduce {

// Index outputs step from one outer block to the next by the product of the
// output's extents from the axis position on, so an output that keeps the
// axis as 1 and one that drops it both work. 0, or -1 after a record: an
// axis outside the rank, X not float32, Y not int64, Y too small ("output
// shape error").
int Forward(const char* label, bool largest, int axis, const std::vector<NDArray*>& inputs,
            const std::vector<NDArray*>& outputs);

}  // namespace arg_reduce

class ArgMax : public VantrelLayer {
 public:
  // "axis" (int, default 0).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ArgMax"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override {
    return arg_reduce::Forward("ArgMax", true, axis_, inputs, outputs);
  }

 private:
  int axis_ = 1;
};

Layer* ArgMax_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ARG_MAX_H_
