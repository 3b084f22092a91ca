// Sigmoid: the float32 map y = 1 / (exp(-x) + 1) through the vector sigmoid
// of vrt/neon_math.h, within 2 ulp of the quotient formed in double precision
// and rounded once: Sigmoid(-100) is a subnormal, not 0.
#ifndef SRC_LAYER_SIGMOID_H_
#define SRC_LAYER_SIGMOID_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Sigmoid);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SIGMOID_H_
