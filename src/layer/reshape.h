// Reshape: copies its data input into the plan-shaped output. The output's
// shape is the result; the second input (the target shape) is never read.
#ifndef SRC_LAYER_RESHAPE_H_
#define SRC_LAYER_RESHAPE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Reshape : public VantrelLayer {
 public:
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "Reshape"; }
  // 0 at once when the output shares the input's storage; else -1 unless the
  // output holds as many elements of the same type.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Reshape_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RESHAPE_H_
