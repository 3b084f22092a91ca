/*
 * Reads the required alpha at Init. Each Forward checks the tensors through the shared float unary
 * map and then rectifies them with alpha as the negative-side slope.
 */
#include "layer/leakyrelu.h"

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int LeakyRelu::Init(const AttributeMap& attributes) {
  // A missing or unreadable alpha makes Init fail with ReadValue's status.
  return ReadValue(attributes, &alpha_, "alpha", "LeakyRelu");
}

int LeakyRelu::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  unary::FloatMap m;
  if (unary::PrepareFloatMap("LeakyRelu", inputs, outputs, 1, &m) != 0) return -1;
  runs::Rectify</*kKeepZero=*/false>(m.x, m.y, m.n, alpha_);
  return 0;
}

VANTO_REGISTER_LAYER(LeakyRelu);

}  // namespace dnn
}  // namespace vanto
