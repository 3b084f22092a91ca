// MaxUnpool: scatters float32 X into a zeroed float32 Y at the int64 flat
// positions of I (MaxPool's index output); a later duplicate wins.
#ifndef SRC_LAYER_MAXUNPOOL_H_
#define SRC_LAYER_MAXUNPOOL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class MaxUnpool : public VantrelLayer {
 public:
  // "kernel_shape", "strides" (int lists, required), "pads" (int list,
  // default: two zeros per kernel entry), "upsample_h", "upsample_w" (int,
  // 0). Read and kept; the output's shape is the plan's.
  int Init(const AttributeMap& attributes) override;
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "MaxUnpool"; }
  // Every index is checked against Y before Y is cleared.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

  const std::vector<int>& pads() const { return pads_; }

 private:
  std::vector<int> kernel_shape_;
  std::vector<int> strides_;
  std::vector<int> pads_;
  int upsample_h_ = 0;
  int upsample_w_ = 0;
};

Layer* MaxUnpool_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_MAXUNPOOL_H_
