// Exp: the float32 map y = expf(x); overflow gives +inf.
#ifndef SRC_LAYER_EXP_H_
#define SRC_LAYER_EXP_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Exp);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_EXP_H_
