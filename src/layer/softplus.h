// Softplus: the float32 map y = ln(exp(x) + 1), exp and ln the vector
// functions of vrt/neon_math.h and the sum in single precision, without an
// overflow guard: x above about 88.72 gives +inf.
#ifndef SRC_LAYER_SOFTPLUS_H_
#define SRC_LAYER_SOFTPLUS_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Softplus);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SOFTPLUS_H_
