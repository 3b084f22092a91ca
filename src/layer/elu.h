// Elu: y = x when x >= 0 (so -0 stays -0), else (exp(x) - 1) * alpha_value,
// exp(x) - 1 the vector expm1 of vrt/neon_math.h (within 2 ulp).
#ifndef SRC_LAYER_ELU_H_
#define SRC_LAYER_ELU_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Elu : public VantrelLayer {
 public:
  // "alpha_value" (float, default 1.0).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Elu"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float alpha_value_ = 0.0f;
};

Layer* Elu_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ELU_H_
