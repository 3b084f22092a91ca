// Erf: the error function of the math library, erff for float32 and erf for
// float64, output of the input's type and shape.
#ifndef SRC_LAYER_ERF_H_
#define SRC_LAYER_ERF_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Erf);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ERF_H_
