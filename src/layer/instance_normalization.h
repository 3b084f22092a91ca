// InstanceNormalization: every (item, channel) plane of a 4-D float32 X is
// normalised by its own mean and population variance (sums in sixteen
// running lanes, see norm::LaneSum), then scaled and
// shifted per channel: y = fma(a, x, b), a = scale / sqrtf(var + epsilon),
// b = fma(-mean, a, bias).
#ifndef SRC_LAYER_INSTANCE_NORMALIZATION_H_
#define SRC_LAYER_INSTANCE_NORMALIZATION_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class InstanceNormalization : public VantrelLayer {
 public:
  // "epsilon" (float, 1e-5).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 3; }
  std::string GetType() const override { return "InstanceNormalization"; }
  // Inputs X, scale, bias; the two parameters hold at least C values.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float epsilon_ = 0.0f;
};

Layer* InstanceNormalization_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_INSTANCE_NORMALIZATION_H_
