// Gemm: Y = alpha * op(A) * op(B) + beta * C for float32 matrices.
//
// Attributes: "num_inputs" (int, required: 2 without C, 3 with C), "alpha"
// and "beta" (float, default 1), "transA" and "transB" (int, default 0;
// non-zero: the operand is stored transposed). Before the product Y is
// prefilled from C (when beta is not 0): one value, a copy of C's shape, or
// one row of N elements repeated on every row. Without C the prefill is 0.
//
// When the plan marks B (or else A) constant, its packed form is kept in the
// instance from the first Forward on (PackedWeightsLayer).
#ifndef SRC_LAYER_GEMM_H_
#define SRC_LAYER_GEMM_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "layer/packed_weights.h"

namespace vanto {
namespace dnn {

class Gemm : public PackedWeightsLayer {
 public:
  ~Gemm() override;
  int GetInputCount() const override { return num_inputs_; }
  std::string GetType() const override;
  int Init(const AttributeMap& attributes) override;
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override;
  using VantrelLayer::Forward;
  using VantrelLayer::Init;

  // op(A) is M x K and op(B) K x N, from the stored shapes a and b (at least
  // two extents each). M, N and K are stored first; -1 after "dimension not
  // match!!!" when B's inner extent is not K.
  static int GemmHelper(const TShape& a, bool trans_a, const TShape& b, bool trans_b, int& M,
                        int& N, int& K);

 private:
  int num_inputs_ = 0;
  float alpha_ = 1.0f;
  float beta_ = 1.0f;
  bool trans_a_ = false;
  bool trans_b_ = false;
};

Layer* Gemm_layer_creator();

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_GEMM_H_
