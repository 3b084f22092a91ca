// Identity: copies input 0's bytes into output 0, which must hold as many
// elements (else -1 without a record) of the same type (else "Identity
// operator input dtype is not equal output dtype"). Shapes may differ.
#ifndef SRC_LAYER_IDENTITY_H_
#define SRC_LAYER_IDENTITY_H_

#include "layer/unary_map.h"

namespace vanto {
namespace dnn {

VANTO_DNN_UNARY_LAYER(Identity);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_IDENTITY_H_
