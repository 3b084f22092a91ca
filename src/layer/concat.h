// Concat: joins its inputs along an axis into the plan-shaped output, copying
// contiguous blocks of any element type.
#ifndef SRC_LAYER_CONCAT_H_
#define SRC_LAYER_CONCAT_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Concat : public VantrelLayer {
 public:
  // "num_args" (int, required, at least 1), "dimension" (int, required).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return num_args_; }
  std::string GetType() const override { return "Concat"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<std::vector<NDArray>> views_;
  int num_args_ = 0;
  int dimension_ = 0;
};

Layer* Concat_layer_creator();

namespace concat {

// Copies three-dimensional views [outer, d_j, inner] one after another into
// the [outer, D, inner] output view, input-major: for every outer row, input
// j's block lands after the blocks of the inputs before it. Rows the inputs
// do not fill stay as they were. The caller guarantees that the inputs share
// the output's element type and their d_j sum to at most D. 0 or -1 ("only
// support 3 dims for output/input", inputs before a refused one stay copied).
int Concatenate(std::vector<NDArray>& inputs, NDArray& output);

}  // namespace concat
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CONCAT_H_
