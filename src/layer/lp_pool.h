// LpPool: window p-norms (sum of x^p, signed powers, then the 1/p power) of
// a 4-D float32 or float64 tensor in NCHW or NHWC layout (layer/pool.h).
#ifndef SRC_LAYER_LP_POOL_H_
#define SRC_LAYER_LP_POOL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class LpPool : public VantrelLayer {
 public:
  // "kernel_shape", "strides", "pads" (int lists, required, two entries or
  // more), "p" (int, 2), "is_nchw" (int, 1; 0 selects NHWC).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "LpPool"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  std::vector<int> kernel_shape_;
  std::vector<int> strides_;
  std::vector<int> pads_;
  int p_ = 2;
  bool is_nchw_ = true;
};

Layer* LpPool_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LP_POOL_H_
