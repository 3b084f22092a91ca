// Neg: y = -x for int8, int16, int32, int64, float32 and float64, output of
// the input's type and shape. Integers negate modulo their width (the most
// negative value maps to itself); floats flip the sign bit, NaN's included.
#ifndef SRC_LAYER_NEG_H_
#define SRC_LAYER_NEG_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Neg);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_NEG_H_
