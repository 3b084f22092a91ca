// TopK: the K largest float32 elements along one axis (K = the first int64
// of input 1), values (float32) and positions (int64), largest first; equal
// values by ascending position; NaN ranks below every number.
#ifndef SRC_LAYER_TOP_K_H_
#define SRC_LAYER_TOP_K_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class TopK : public VantrelLayer {
 public:
  // "axis" (int, default -1).
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  int GetOutputCount() const override { return 2; }
  std::string GetType() const override { return "TopK"; }
  // Result i of inner position k in outer block o lies at o * K * inner +
  // i * inner + k of both outputs. K = 0 writes nothing and succeeds.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

  // A candidate of the selection: its value and position along the axis.
  struct Entry {
    float value;
    int32_t index;
  };

 private:
  InstanceScratch<std::vector<Entry>> heap_;  // the K best of one slice
  int axis_ = -1;
};

Layer* TopK_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_TOP_K_H_
