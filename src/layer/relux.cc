/*
 * Implements ReluX. Init reads the integer clip_value into a float. Forward clamps each float32
 * element from below at 0 and from above at that value.
 */
#include "layer/relux.h"

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int ReluX::Init(const AttributeMap& attributes) {
  int clip = 0;
  const int result = ReadValue(attributes, &clip, "clip_value", "ReluX");
  clip_value_ = static_cast<float>(clip);
  return result;
}

int ReluX::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // Copied into a local so the lambda captures the value itself rather than the layer object.
  const float clip = clip_value_;
  return unary::ForwardFloatMap("ReluX", inputs, outputs, [clip](float x) {
    const float a = x > 0.0f ? x : 0.0f;
    return clip < a ? clip : a;
  });
}

VANTO_REGISTER_LAYER(ReluX);

}  // namespace dnn
}  // namespace vanto
