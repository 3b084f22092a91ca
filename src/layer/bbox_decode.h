// BboxDecode: one box row (score, class, x1, y1, x2, y2) per batch, anchor and
// feature-map cell, from class-major scores [N, Cx, H, W] (channel k * A + a)
// and anchor-major deltas [N, Cd, H, W] (channel 4 * a + j: dx, dy, dw, dh).
// The best class is the first strictly above 0 among classes 1..classes-1.
// With "num_inputs" 3 the image rows [N, 3] clip the boxes and drop those
// smaller than scale * "min_size" (written as six zeros).
//
// Attributes, all required, read in this order: "stds", "classes",
// "feat_stride", "min_size", "means", "num_inputs", "scales", "ratios". The
// anchors, ratio-major, are built once in Init.
#ifndef SRC_LAYER_BBOX_DECODE_H_
#define SRC_LAYER_BBOX_DECODE_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class BboxDecode : public VantrelLayer {
 public:
  std::string GetType() const override { return "BboxDecode"; }
  int GetInputCount() const override { return num_inputs_; }
  int Init(const AttributeMap& attributes) override;
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

  // (width, height) per anchor, ratio-major.
  const std::vector<std::pair<int32_t, int32_t>>& anchors() const { return anchors_; }

 private:
  std::vector<std::pair<int32_t, int32_t>> anchors_;
  int32_t feat_stride_ = 0;
  int32_t classes_ = 0;
  float min_size_ = 0.0f;
  std::vector<float> stds_;
  std::vector<float> means_;
  int32_t num_inputs_ = 0;
};

// The anchors of a stride over ratios (outer) and scales (inner).
std::vector<std::pair<int32_t, int32_t>> BuildAnchors(int32_t feat_stride,
                                                      const std::vector<float>& ratios,
                                                      const std::vector<float>& scales);

Layer* BboxDecode_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_BBOX_DECODE_H_
