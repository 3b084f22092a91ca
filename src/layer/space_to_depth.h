// SpaceToDepth: folds block_height x block_width spatial blocks of a float32
// [N, C, H, W] tensor into channels: output channel (row offset in block *
// block_width + column offset in block) * C + c, spatial extents H / bh and
// W / bw.
#ifndef SRC_LAYER_SPACE_TO_DEPTH_H_
#define SRC_LAYER_SPACE_TO_DEPTH_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class SpaceToDepth : public VantrelLayer {
 public:
  // "block_height", "block_width" (int, required).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "SpaceToDepth"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int block_height_ = 0;
  int block_width_ = 0;
};

Layer* SpaceToDepth_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SPACE_TO_DEPTH_H_
