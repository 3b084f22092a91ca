// GlobalMaxPool: the maximum of every H x W plane (see global_average_pool.h).
#ifndef SRC_LAYER_GLOBAL_MAX_POOL_H_
#define SRC_LAYER_GLOBAL_MAX_POOL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class GlobalMaxPool : public VantrelLayer {
 public:
  std::string GetType() const override { return "GlobalMaxPool"; }
  // Starts at the plane's first element and replaces it only by a greater
  // one, so a NaN first element stays; an empty plane gives NaN.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* GlobalMaxPool_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GLOBAL_MAX_POOL_H_
