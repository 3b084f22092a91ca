// NonZero: lists the coordinates of the non-zero elements of an int8, int32
// or float32 tensor of rank 1 or 4 into the int64 output (rank, N): row d
// holds the coordinates along axis d, column k the k-th non-zero element in
// storage order. N comes from the output; columns beyond the elements found
// keep their contents.
#ifndef SRC_LAYER_NONZERO_H_
#define SRC_LAYER_NONZERO_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class NonZero : public VantrelLayer {
 public:
  std::string GetType() const override { return "NonZero"; }
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
};

Layer* NonZero_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_NONZERO_H_
