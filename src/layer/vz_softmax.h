// VzSoftmax: softmax along one axis (see softmax.h for the row forms).
#ifndef SRC_LAYER_VZ_SOFTMAX_H_
#define SRC_LAYER_VZ_SOFTMAX_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class VzSoftmax : public VantrelLayer {
 public:
  // "axis" (int, required). Normalises along the axis alone, multiplies by the reciprocal of the
  // sum.
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "VzSoftmax"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int axis_ = -1;
};

Layer* VzSoftmax_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_VZ_SOFTMAX_H_
