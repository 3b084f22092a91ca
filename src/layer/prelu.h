// PRelu: y = x when x >= 0 (so -0 passes), else x * s, where the slope s is
// chosen by the first broadcast mode that fits: one slope for all; the
// data's shape (elementwise); for 4-D data (N, C, H, W) a slope (N, C, 1, 1),
// (N, C, H, 1), (N, C, 1, W) or (C, 1, 1). Inputs: data, slope.
#ifndef SRC_LAYER_PRELU_H_
#define SRC_LAYER_PRELU_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class PRelu : public VantrelLayer {
 public:
  std::string GetType() const override { return "PRelu"; }
  int GetInputCount() const override { return 2; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* PRelu_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_PRELU_H_
