// Sign: the float32 map y = 1 for x > 0, -1 for x < 0, else +0 (for -0 and NaN too).
#ifndef SRC_LAYER_SIGN_H_
#define SRC_LAYER_SIGN_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Sign);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SIGN_H_
