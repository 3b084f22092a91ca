// Cast: converts every element to the output's element type (sources bool,
// uint8, int8, int32, int64, float32; targets uint8, int8, uint32, int32,
// int64, float32). Integers narrow by keeping the low bits; floats convert to
// integers truncating toward zero, saturating, NaN giving 0.
#ifndef SRC_LAYER_CAST_H_
#define SRC_LAYER_CAST_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Cast : public VantrelLayer {
 public:
  std::string GetType() const override { return "Cast"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Cast_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_CAST_H_
