// VzResize: corner-aligned bilinear resize of the two spatial axes of a 4-D
// float32 NCHW tensor. Four inputs (data, region, scales, sizes); only the
// sizes form is accepted, and the size it gives must be the output's.
#ifndef SRC_LAYER_VZ_RESIZE_H_
#define SRC_LAYER_VZ_RESIZE_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/resize_taps.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class VzResize : public VantrelLayer {
 public:
  // "mode" (int, default 1; Forward runs 1 only) and
  // "coordinate_transformation_mode" (string, required, "align_corners").
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 4; }
  std::string GetType() const override { return "VzResize"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  InstanceScratch<resize::Scratch> scratch_;
  int mode_ = 0;
  std::string coordinate_transformation_mode_;
};

Layer* VzResize_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_VZ_RESIZE_H_
