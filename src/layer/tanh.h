// Tanh: the float32 map y = tanh(x) through the vector tanh of
// vrt/neon_math.h (within 2 ulp of tanhf).
#ifndef SRC_LAYER_TANH_H_
#define SRC_LAYER_TANH_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Tanh);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_TANH_H_
