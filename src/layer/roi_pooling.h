// RoiPooling: max pooling of every region row (batch index, x1, y1, x2, y2)
// of float32 input 1, scaled onto the float32 [N, C, H, W] map of input 0,
// into a pooled_h x pooled_w grid of bins per channel.
#ifndef SRC_LAYER_ROI_POOLING_H_
#define SRC_LAYER_ROI_POOLING_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class RoiPooling : public VantrelLayer {
 public:
  // "pooled_w", "pooled_h" (int, required), "spatial_scale" (float, 1.0).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "RoiPooling"; }
  // Regions step by the product of input 1's dimensions after the first,
  // output channels by the product of the output's dimensions after the
  // second. Shapes, sizes and every batch index are checked before the first
  // write. A bin's maximum starts at -inf and only a greater value replaces
  // it (NaN never does); an empty bin gives 0.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int pooled_w_ = 0;
  int pooled_h_ = 0;
  float spatial_scale_ = 1.0f;
};

Layer* RoiPooling_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ROI_POOLING_H_
