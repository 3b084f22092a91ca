// Eltwise: folds equally sized float32 inputs into one (product, sum, max,
// min), or applies one of twelve trigonometric, hyperbolic or square-root
// functions to input 0. Inputs are matched by element count, not shape.
#ifndef SRC_LAYER_ELTWISE_H_
#define SRC_LAYER_ELTWISE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

enum EltwiseType {
  PROD = 0,
  SUM = 1,
  MAX = 2,
  SIN = 3,
  SINH = 4,
  COS = 5,
  COSH = 6,
  TAN = 7,
  ACOS = 8,
  ACOSH = 9,
  ASIN = 10,
  ASINH = 11,
  ATAN = 12,
  ATANH = 13,
  SQRT = 14,
  MIN = 15,
};

class Eltwise : public VantrelLayer {
 public:
  // "eltwise_type" (int, required; any value, Forward refuses unknown ones),
  // then "num_args" (int, required, at least 1).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Eltwise"; }
  int GetInputCount() const override { return num_args_; }
  // Out-of-domain inputs of the inverse functions and sqrt are computed
  // anyway, each after its own LS_WARNING record.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int eltwise_type_ = 0;
  int num_args_ = 0;
};

Layer* Eltwise_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ELTWISE_H_
