// LogSoftmax: the logarithm of Softmax over the rows at the axis (softmax.h),
// without Softmax's bound on the exponent.
#ifndef SRC_LAYER_LOG_SOFTMAX_H_
#define SRC_LAYER_LOG_SOFTMAX_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class LogSoftmax : public VantrelLayer {
 public:
  // "axis" (int, default 1). Each row becomes x - max - log(sum of exp(x - max)).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "LogSoftmax"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int axis_ = 1;
};

Layer* LogSoftmax_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LOG_SOFTMAX_H_
