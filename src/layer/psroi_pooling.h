// PsroiPooling: position-sensitive average pooling. For output channel c and
// bin (ph, pw) of a group_size x group_size grid, averages the bin of every
// region row (batch index, x1, y1, x2, y2) over input channel
// (c * group_size + ph) * group_size + pw of the float32 [N, C, H, W] map.
#ifndef SRC_LAYER_PSROI_POOLING_H_
#define SRC_LAYER_PSROI_POOLING_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class PsroiPooling : public VantrelLayer {
 public:
  // "group_size", "output_dim" (int), "spatial_scale" (float), all required.
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "PsroiPooling"; }
  // Output [R, output_dim, group_size, group_size]. C must equal
  // output_dim * group_size^2; shapes, sizes and every batch index are
  // checked before the first write. An empty bin gives 0.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  float spatial_scale_ = 0.0f;
  int output_dim_ = 0;
  int group_size_ = 0;
};

Layer* PsroiPooling_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_PSROI_POOLING_H_
