// Crop: copies the window of a float32 input that starts at `offsets` from
// axis `axis` on (at 0 before it) and has the output's extents:
// Y[i0, ..., ik] = X[i0 + o0, ..., ik + ok]. The second input only shapes
// the model's output.
#ifndef SRC_LAYER_CROP_H_
#define SRC_LAYER_CROP_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Crop : public VantrelLayer {
 public:
  // "axis" (int, required), "offsets" (int list, required).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "Crop"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  // The window's start, X's strides and the row walk, kept from call to call.
  struct Scratch {
    std::vector<uint32_t> start;
    std::vector<size_t> stride;
    std::vector<uint32_t> index;
  };
  InstanceScratch<Scratch> scratch_;
  int axis_ = 0;
  std::vector<int> offsets_;
};

Layer* Crop_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CROP_H_
