// Split: cuts a float32 tensor along an axis into the plan-shaped outputs.
#ifndef SRC_LAYER_SPLIT_H_
#define SRC_LAYER_SPLIT_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Split : public VantrelLayer {
 public:
  // "axis" (int, default 0), "split" (int list, default empty: equal parts),
  // "num_outputs" (int, required, at least 1).
  int Init(const AttributeMap& attributes) override;
  int GetOutputCount() const override { return num_outputs_; }
  std::string GetType() const override { return "Split"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

  // The sizes of one call for `shape` cut at the (canonical) axis: elements
  // before the axis (outer), from it on (span) and after it (inner), and the
  // parts along the axis: "split" as given, else num_outputs equal parts
  // ("Input cannot be split evenly on selected axis." and -1 when the extent
  // does not divide). 0 or -1.
  int PrepareForCompute(const TShape& shape, int& axis, int& outer, int& span, int& inner,
                        std::vector<int>& parts) const;

 private:
  // The part sizes and the outputs' data, kept from call to call.
  struct Scratch {
    std::vector<int> parts;
    std::vector<float*> destinations;
  };
  InstanceScratch<Scratch> scratch_;
  int axis_ = 0;
  std::vector<int> split_;
  int num_outputs_ = 0;
};

Layer* Split_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SPLIT_H_
