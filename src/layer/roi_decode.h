// RoiDecode: per-class refinement of region rows (batch, x1, y1, x2, y2).
// Inputs: scores [R, C], deltas [R, 4K] (K groups of dx, dy, dw, dh), regions
// (R rows of five) and, with "num_inputs" 4, image rows [B, 3] that clip the
// boxes of their batch and divide them by the image scale. Output: R * (C-1)
// box rows, row i * (C-1) + j-1 for class j (written as j-1). K = 1 or 2
// shares group 0 or 1 among the classes, K = C gives class j group j, any
// other K writes zero boxes with the scores.
//
// Attributes, all required, in reading order: "stds" (4 values), "means"
// (4 values), "batch_size" (B without image rows), "num_inputs".
#ifndef SRC_LAYER_ROI_DECODE_H_
#define SRC_LAYER_ROI_DECODE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class RoiDecode : public VantrelLayer {
 public:
  std::string GetType() const override { return "RoiDecode"; }
  int GetInputCount() const override { return num_inputs_; }
  int Init(const AttributeMap& attributes) override;
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

  // Decodes group `group` of region `roi` around its centre; clips and scales
  // by image row `batch` when `im_info` is given and 0 <= batch < B.
  void ComputeBBox(const float* deltas, const float* im_info, int K, int64_t B, int batch,
                   int64_t roi, int group, float width, float height, float ctr_x, float ctr_y,
                   float& x1, float& y1, float& x2, float& y2) const;

 private:
  int32_t batch_size_ = 0;
  std::vector<float> stds_;
  std::vector<float> means_;
  int32_t num_inputs_ = 0;
};

Layer* RoiDecode_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ROI_DECODE_H_
