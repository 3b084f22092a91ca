// Abs: the float32 map y = x with its sign bit cleared (NaN's too).
#ifndef SRC_LAYER_ABS_H_
#define SRC_LAYER_ABS_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Abs);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ABS_H_
