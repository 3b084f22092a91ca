// Floor: the float32 map y = The nearest integer toward -inf.
#ifndef SRC_LAYER_FLOOR_H_
#define SRC_LAYER_FLOOR_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Floor);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_FLOOR_H_
