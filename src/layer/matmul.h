// MatMul: the matrix product of two float32 tensors with the batch
// broadcasting of N-dimensional matrix multiplication, 1-D operands included
// (see MatMulComputeHelper). No attributes; the output must already have the
// computed shape. One GEMM per output matrix.
#ifndef SRC_LAYER_MATMUL_H_
#define SRC_LAYER_MATMUL_H_

#include <string>
#include <vector>

#include "layer/vantrel_layer.h"

namespace vanto {
namespace dnn {

class MatMul : public VantrelLayer {
 public:
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "MatMul"; }
  // -1 after a "MatMul operator" record (or the unsupported-type record for
  // a tensor that is not float32); Y is then untouched.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;
};

Layer* MatMul_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_MATMUL_H_
