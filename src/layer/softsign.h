// Softsign: the float32 map y = x / (|x| + 1) in single precision.
#ifndef SRC_LAYER_SOFTSIGN_H_
#define SRC_LAYER_SOFTSIGN_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Softsign);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SOFTSIGN_H_
