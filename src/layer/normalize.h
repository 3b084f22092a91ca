// Normalize: divides every item of a 4-D float32 NCHW tensor by its L2 norm
// ("across_spatial" 1) or every spatial position by the L2 norm of its
// channel vector (otherwise), eps under the root, then scales by one shared
// factor ("channel_shared" 1) or per channel (input 1).
#ifndef SRC_LAYER_NORMALIZE_H_
#define SRC_LAYER_NORMALIZE_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Normalize : public VantrelLayer {
 public:
  // "across_spatial", "channel_shared" (int, required; true only when 1),
  // "eps" (float, required).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "Normalize"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  // B (squares, norms, scales), the norm row and the two rows of ones of the
  // matrix products, kept from call to call.
  struct Scratch {
    std::vector<float> b, r, channel_ones, plane_ones;
  };
  InstanceScratch<Scratch> scratch_;
  bool across_spatial_ = false;
  bool channel_shared_ = true;
  float eps_ = 1e-10f;
};

Layer* Normalize_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_NORMALIZE_H_
