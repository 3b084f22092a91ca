// AveragePool: window averages of a 4-D NCHW tensor of any of eleven
// element types (layer/pool.h); integer sums wrap in their type.
#ifndef SRC_LAYER_AVERAGEPOOL_H_
#define SRC_LAYER_AVERAGEPOOL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class AveragePool : public VantrelLayer {
 public:
  // "kernel_shape", "strides", "pads" (int lists, required, two entries or
  // more), "count_include_pad" (int, 0), "ceil_mode" (int, 0; no effect).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "AveragePool"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  std::vector<int> kernel_shape_;
  std::vector<int> strides_;
  std::vector<int> pads_;
  bool count_include_pad_ = false;
  int ceil_mode_ = 0;
};

Layer* AveragePool_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_AVERAGEPOOL_H_
