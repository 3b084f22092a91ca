// Log: the float32 map y = ln(x) through the vector log of vrt/neon_math.h
// (within 2 ulp of logf): 0 gives -inf, a negative x NaN.
#ifndef SRC_LAYER_LOG_H_
#define SRC_LAYER_LOG_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Log);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LOG_H_
