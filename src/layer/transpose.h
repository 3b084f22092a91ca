// Transpose: output axis k is input axis perm[k]. The channel-first/last
// swaps of 4-D tensors ([0,2,3,1], [0,3,1,2]) have loops for every element
// type; other orders move contiguous tails with an index odometer (int8,
// int32 and float32).
#ifndef SRC_LAYER_TRANSPOSE_H_
#define SRC_LAYER_TRANSPOSE_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class Transpose : public VantrelLayer {
 public:
  // "perm" (int list, required; empty reverses the axes). An entry at or
  // above the list's length fails without a record.
  int Init(const AttributeMap& attributes) override;
  std::string GetType() const override { return "Transpose"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;

 private:
  std::vector<int> perm_;
  bool has_perm_ = false;
};

Layer* Transpose_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_TRANSPOSE_H_
