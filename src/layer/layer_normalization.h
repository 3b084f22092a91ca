// LayerNormalization: every group of the extents from "axis" to the last is
// normalised by its mean and variance, then y = fma(scale_k, (x - mean) *
// inv, bias_k). X and Y float32 or float64; scale and bias float32 or
// float64 each, converted to X's type (read in place when they are of X's
// type and cover a group). Float32 groups sum in sixteen running lanes (see
// norm::LaneSum); float64 groups sum in index order.
#ifndef SRC_LAYER_LAYER_NORMALIZATION_H_
#define SRC_LAYER_LAYER_NORMALIZATION_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class LayerNormalization : public VantrelLayer {
 public:
  // "epsilon" (float, 1e-5), "axis" (int, required).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 3; }
  std::string GetType() const override { return "LayerNormalization"; }
  // The scale holds at least one group's count of values; a shorter bias
  // reads as 0 beyond its values, a longer one is read up to the scale's
  // count.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  // Scale and bias converted to X's type (when they are not of it, or the
  // bias is shorter than a group), kept from call to call.
  struct Scratch {
    std::vector<float> scale_f32, bias_f32;
    std::vector<double> scale_f64, bias_f64;
  };
  InstanceScratch<Scratch> scratch_;
  float epsilon_ = 0.0f;
  int axis_ = 0;
};

Layer* LayerNormalization_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_LAYER_NORMALIZATION_H_
