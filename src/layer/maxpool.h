// MaxPool: window maxima of a 4-D NCHW tensor of any of eleven element
// types (layer/pool.h), with an optional int64 output of the flat positions
// of the maxima in X ("indices"), as MaxUnpool reads them.
#ifndef SRC_LAYER_MAXPOOL_H_
#define SRC_LAYER_MAXPOOL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class MaxPool : public VantrelLayer {
 public:
  // "kernel_shape", "strides", "pads" (int lists, required, two entries or
  // more), "ceil_mode" (int, 0; no effect), "indices" (int, 0).
  int Init(const AttributeMap& attributes) override;
  int GetOutputCount() const override { return indices_ != 0 ? 2 : 1; }
  std::string GetType() const override { return "MaxPool"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  std::vector<int> kernel_shape_;
  std::vector<int> strides_;
  std::vector<int> pads_;
  int ceil_mode_ = 0;
  int indices_ = 0;
};

Layer* MaxPool_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_MAXPOOL_H_
