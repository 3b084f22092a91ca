// Pad: surrounds the last two axes of a float32 [N, C, H, W] tensor with a
// constant. Pads come from the attributes (one input) or from an int64 pads
// input [N, C, H, W begin, N, C, H, W end] with an optional float32 constant
// input (two or three inputs). The fill below and right of the data runs to
// the output's extent.
#ifndef SRC_LAYER_PAD_H_
#define SRC_LAYER_PAD_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Pad : public VantrelLayer {
 public:
  // "num_inputs" (int, required), "top", "bottom", "left", "right" (int,
  // default 0), "mode" (string, only "constant"), "value" (float, default 0).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return num_inputs_; }
  std::string GetType() const override { return "Pad"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int top_ = 0;
  int bottom_ = 0;
  int left_ = 0;
  int right_ = 0;
  std::string mode_ = "constant";
  float value_ = 0.0f;
  int num_inputs_ = 0;
};

Layer* Pad_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_PAD_H_
