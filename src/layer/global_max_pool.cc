/*
 * Takes the maximum of each H x W plane of a float32 NCHW tensor, reusing global_pool::Prepare for
 * every check and pointer, then scanning plane by plane.
 */
#include "layer/global_max_pool.h"

#include <limits>

#include "layer/global_average_pool.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {

int GlobalMaxPool::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float* x = nullptr;
  float* y = nullptr;
  size_t planes = 0;
  uint32_t size = 0;
  if (global_pool::Prepare("GlobalMaxPool", inputs, outputs, &x, &y, &planes, &size) != 0) {
    return -1;
  }
  for (size_t j = 0; j < planes; ++j, x += size) {
    // Empty planes are handled before x[0] is read, because x may be null then.
    if (size == 0) {
      y[j] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    float m = x[0];
    for (uint32_t i = 1; i < size; ++i) {
      // A NaN after the first element never wins, since m < NaN is false.
      if (m < x[i]) m = x[i];
    }
    y[j] = m;
  }
  return 0;
}

VANTO_REGISTER_LAYER(GlobalMaxPool);

}  // namespace dnn
}  // namespace vanto
