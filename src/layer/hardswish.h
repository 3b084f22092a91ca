// HardSwish: the float32 map y = x * c with c = (x + 3) / 6 clamped to [0, 1] (NaN gives c = 1, so
// NaN stays NaN); each step rounded in single precision.
#ifndef SRC_LAYER_HARDSWISH_H_
#define SRC_LAYER_HARDSWISH_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(HardSwish);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_HARDSWISH_H_
