// CRelu: for a float32 (N, C, H, W) input, the output (N, 2C, H, W) holds
// per item the channels of x followed by those of -x, each shifted by
// bias_filler and rectified (v > 0 ? v : 0, so NaN gives 0).
#ifndef SRC_LAYER_CRELU_H_
#define SRC_LAYER_CRELU_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class CRelu : public VantrelLayer {
 public:
  // "bias_filler" (float, default 0.0).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "CRelu"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float bias_filler_ = 0.0f;
};

Layer* CRelu_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CRELU_H_
