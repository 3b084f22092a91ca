// ArgMin: the twin of ArgMax (layer/arg_max.h) for the smallest element.
#ifndef SRC_LAYER_ARG_MIN_H_
#define SRC_LAYER_ARG_MIN_H_

#include <string>
#include <vector>

#include "layer/arg_max.h"

namespace vanto {
namespace dnn {

class ArgMin : public VantrelLayer {
 public:
  // "axis" (int, default 0).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ArgMin"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override {
    return arg_reduce::Forward("ArgMin", false, axis_, inputs, outputs);
  }

 private:
  int axis_ = 1;
};

Layer* ArgMin_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ARG_MIN_H_
