// ThresholdedRelu: y = x when x > alpha, else 0 (x equal to alpha and NaN
// give 0).
#ifndef SRC_LAYER_THRESHOLDEDRELU_H_
#define SRC_LAYER_THRESHOLDEDRELU_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ThresholdedRelu : public VantrelLayer {
 public:
  // "alpha" (float, default 1.0).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ThresholdedRelu"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float alpha_ = 1.0f;
};

Layer* ThresholdedRelu_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_THRESHOLDEDRELU_H_
