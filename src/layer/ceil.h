// Ceil: the float32 map y = The nearest integer toward +inf.
#ifndef SRC_LAYER_CEIL_H_
#define SRC_LAYER_CEIL_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Ceil);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CEIL_H_
