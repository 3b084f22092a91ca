// LeakyRelu: y = x when x > 0, else x * alpha (NaN stays NaN).
#ifndef SRC_LAYER_LEAKYRELU_H_
#define SRC_LAYER_LEAKYRELU_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class LeakyRelu : public VantrelLayer {
 public:
  // "alpha" (float, required).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "LeakyRelu"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float alpha_ = 0.0f;
};

Layer* LeakyRelu_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LEAKYRELU_H_
