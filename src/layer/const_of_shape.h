// ConstantOfShape: fills as many output elements as the product of the
// int64 shape input's values with the first element of its "value" tensor
// (int8, int32 or float32; default a float32 0). An empty shape fills one
// element; elements beyond the count keep their contents.
#ifndef SRC_LAYER_CONST_OF_SHAPE_H_
#define SRC_LAYER_CONST_OF_SHAPE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class ConstantOfShape : public VantrelLayer {
 public:
  ConstantOfShape();
  // "value" (tensor, default the operator's own float32 0).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "ConstantOfShape"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  NDArray default_value_;
  NDArray value_;
};

Layer* ConstantOfShape_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CONST_OF_SHAPE_H_
