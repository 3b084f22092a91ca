// GlobalLpPool: the p-norm of every H x W plane of a 4-D float32 or float64
// NCHW tensor, one value per plane.
#ifndef SRC_LAYER_GLOBAL_LP_POOL_H_
#define SRC_LAYER_GLOBAL_LP_POOL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class GlobalLpPool : public VantrelLayer {
 public:
  // "p" (int, 2).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "GlobalLpPool"; }
  // Y holds exactly N x C values of X's type.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int p_ = 2;
};

Layer* GlobalLpPool_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GLOBAL_LP_POOL_H_
