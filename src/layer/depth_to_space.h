// DepthToSpace: unfolds the channels of a float32 [N, C, H, W] tensor into
// block_size x block_size spatial blocks, giving [N, C / a^2, H * a, W * a].
// Block element (bh, bw) of output channel co comes from input channel
// (bh * a + bw) * d + co in "DCR" order, co * a^2 + bh * a + bw in "CRD".
#ifndef SRC_LAYER_DEPTH_TO_SPACE_H_
#define SRC_LAYER_DEPTH_TO_SPACE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class DepthToSpace : public VantrelLayer {
 public:
  // "block_size" (int, required), "mode" (string, "DCR" or "CRD", default
  // "DCR"; anything else fails with "only support DCR or CRD mode").
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "DepthToSpace"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int block_size_ = 0;
  bool is_dcr_ = true;
};

Layer* DepthToSpace_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_DEPTH_TO_SPACE_H_
