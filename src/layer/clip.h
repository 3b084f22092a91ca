// Clip: y = min when x < min, else max when x > max, else x (NaN passes).
// With two inputs the first element of input 1 is the call's lower bound;
// with three, inputs 1 and 2 give both bounds; otherwise the "min" and "max"
// attributes apply. Bounds are values of the call: the members never change.
#ifndef SRC_LAYER_CLIP_H_
#define SRC_LAYER_CLIP_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Clip : public VantrelLayer {
 public:
  // "num_args" (int, required, at least 1), "max" and "min" (float, default
  // the largest finite float and its negation).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Clip"; }
  int GetInputCount() const override { return num_args_; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int num_args_ = 0;
  float max_ = 0.0f;
  float min_ = 0.0f;
};

Layer* Clip_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CLIP_H_
