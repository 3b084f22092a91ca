// Exp: the float32 map y = exp(x), four elements at a time through the vector
// exp of vrt/neon_math.h (within 2 ulp of expf, its special values those of
// expf); overflow gives +inf.
#ifndef SRC_LAYER_EXP_H_
#define SRC_LAYER_EXP_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Exp);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_EXP_H_
