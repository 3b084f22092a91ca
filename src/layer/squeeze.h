// Squeeze: copies its input into the plan-shaped output (-1 without a record
// when the element counts differ).
#ifndef SRC_LAYER_SQUEEZE_H_
#define SRC_LAYER_SQUEEZE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Squeeze : public VantrelLayer {
 public:
  std::string GetType() const override { return "Squeeze"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Squeeze_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SQUEEZE_H_
