// Range: writes start, start + delta, ... below limit (above it for a
// negative delta) from three one-element inputs of one type: float32,
// int16, int32 or int64. Output elements beyond the count keep their
// contents.
#ifndef SRC_LAYER_RANGE_H_
#define SRC_LAYER_RANGE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Range : public VantrelLayer {
 public:
  int GetInputCount() const override { return 3; }
  std::string GetType() const override { return "Range"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Range_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RANGE_H_
