// Shape: writes the input's extents into an int64 output, one per dimension.
#ifndef SRC_LAYER_SHAPE_H_
#define SRC_LAYER_SHAPE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Shape : public VantrelLayer {
 public:
  std::string GetType() const override { return "Shape"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Shape_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SHAPE_H_
