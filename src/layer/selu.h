// Selu: y = gamma * x for x > 0 (and NaN), in single precision; otherwise
// alpha * gamma * (exp(x) - 1), exp(x) - 1 the vector expm1 of
// vrt/neon_math.h and the product with alpha * gamma rounded once: within
// 2 ulp of the value in double precision. Both zeros give +0.
#ifndef SRC_LAYER_SELU_H_
#define SRC_LAYER_SELU_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Selu : public VantrelLayer {
 public:
  // "alpha" (float, default 1.6732632), "gamma" (float, default 1.0507010).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Selu"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float alpha_ = 0.0f;
  float gamma_ = 0.0f;
};

Layer* Selu_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SELU_H_
