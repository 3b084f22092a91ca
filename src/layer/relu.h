// Relu: the float32 map y = 0 for x < 0, else x: -0 and NaN pass unchanged.
#ifndef SRC_LAYER_RELU_H_
#define SRC_LAYER_RELU_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Relu);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RELU_H_
