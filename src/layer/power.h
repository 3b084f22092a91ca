// Power: y[i] = powf(base[i], exponent[i]) over the base's elements, with
// no broadcasting: the exponent must hold as many elements. Inputs: base,
// exponent.
#ifndef SRC_LAYER_POWER_H_
#define SRC_LAYER_POWER_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Power : public VantrelLayer {
 public:
  std::string GetType() const override { return "Power"; }
  int GetInputCount() const override { return 2; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Power_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_POWER_H_
