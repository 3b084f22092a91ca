// Where: out[i] = condition ? X[i] : Y[i], copied bit for bit, for float32
// and int64 X, Y and out of one type. The bool condition (non-zero is true)
// has out's shape or, for 4-D tensors, one value per channel (N,C,1,1), per
// row (N,C,H,1) or per column (N,C,1,W). GetType is "where" although the
// operator is registered as "Where".
#ifndef SRC_LAYER_WHERE_H_
#define SRC_LAYER_WHERE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Where : public VantrelLayer {
 public:
  std::string GetType() const override { return "where"; }
  int GetInputCount() const override { return 3; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* Where_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_WHERE_H_
