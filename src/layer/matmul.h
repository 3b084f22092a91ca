// MatMul: the matrix product of two float32 tensors with the batch
// broadcasting of N-dimensional matrix multiplication, 1-D operands included
// (see MatMulComputeHelper). No attributes; the output must already have the
// computed shape. One GEMM per output matrix.
//
// The helper's offset lists live in the instance (taken with a try-lock, a
// busy instance falling back to a helper of the call), so a Forward on the
// shapes of the previous one allocates nothing. When the plan marks B (or
// else A) constant, its matrices are packed once (PackedWeightsLayer).
#ifndef SRC_LAYER_MATMUL_H_
#define SRC_LAYER_MATMUL_H_

#include <string>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/matmul_helper.h"
#include "layer/packed_weights.h"

namespace vanto {
namespace dnn {

class MatMul : public PackedWeightsLayer {
 public:
  int GetInputCount() const override { return 2; }
  std::string GetType() const override { return "MatMul"; }
  // -1 after a "MatMul operator" record (or the unsupported-type record for
  // a tensor that is not float32); Y is then untouched.
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

 private:
  InstanceScratch<MatMulComputeHelper> helper_;
};

Layer* MatMul_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_MATMUL_H_
