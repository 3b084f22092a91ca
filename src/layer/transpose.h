// Transpose: output axis k is input axis perm[k]. The channel-first/last
// swaps of 4-D tensors ([0,2,3,1], [0,3,1,2]) have loops for every element
// type; other orders move contiguous tails with an index odometer (int8,
// int32 and float32).
#ifndef SRC_LAYER_TRANSPOSE_H_
#define SRC_LAYER_TRANSPOSE_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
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

  // The general routine's index buffers, kept from call to call.
  struct Scratch {
    std::vector<int> order;
    std::vector<uint8_t> seen;
    std::vector<size_t> stride;
    std::vector<uint32_t> index;
  };

 private:
  InstanceScratch<Scratch> scratch_;
  std::vector<int> perm_;
  bool has_perm_ = false;
};

Layer* Transpose_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_TRANSPOSE_H_
