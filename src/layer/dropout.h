// Dropout at inference: copies input 0's bytes into output 0, which must hold
// as many elements ("Dropout operator data size is not equal out data") of
// the same type. No mask, no scaling, no second output.
#ifndef SRC_LAYER_DROPOUT_H_
#define SRC_LAYER_DROPOUT_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Dropout);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_DROPOUT_H_
