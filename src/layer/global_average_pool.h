// GlobalAveragePool and GlobalMaxPool: one value per H x W plane of a float32
// NCHW tensor (the mean, or the maximum). The output's first two extents give
// the planes and must equal the input's.
#ifndef SRC_LAYER_GLOBAL_AVERAGE_POOL_H_
#define SRC_LAYER_GLOBAL_AVERAGE_POOL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class GlobalAveragePool : public VantrelLayer {
 public:
  std::string GetType() const override { return "GlobalAveragePool"; }
  // The float running sum in storage order, divided by float(H x W).
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* GlobalAveragePool_layer_creator();

namespace global_pool {

// The checks of both operators (counts, float32, 4-D input, output planes);
// on success the element pointers, the plane count and the plane size.
int Prepare(const char* label, const std::vector<NDArray*>& inputs,
            const std::vector<NDArray*>& outputs, const float** x, float** y, size_t* planes,
            uint32_t* plane_size);

}  // namespace global_pool
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GLOBAL_AVERAGE_POOL_H_
