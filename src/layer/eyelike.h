// EyeLike: a matrix of the rank-2 input's shape with ones on diagonal k
// (above the main one for k > 0, below for k < 0) and zeros elsewhere, of
// the "dtype" element type or else the input's. The input's values are not
// read.
#ifndef SRC_LAYER_EYELIKE_H_
#define SRC_LAYER_EYELIKE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class EyeLike : public VantrelLayer {
 public:
  // "k" (int, default 0); "dtype" (int, a TypeFlag code, optional: its
  // absence is logged and the input's type is used).
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "EyeLike"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  int k_ = 0;
  int dtype_ = 0;
  bool has_dtype_ = false;
};

Layer* EyeLike_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_EYELIKE_H_
