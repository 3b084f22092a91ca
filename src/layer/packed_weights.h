// The packed copy of a constant GEMM operand, kept by an operator instance:
// the weights of Conv, Deconvolution, Gemm and MatMul when the plan marked
// them constant (ConstantInputs), packed on the first Forward instead of on
// every product.
//
// One instance may run Forward on several threads at once. The copy is
// built under the instance's mutex (a thread that finds it being built
// waits) and never changes afterwards; a Forward holds it through a
// shared_ptr for the duration of its products, so replacing it for new
// weights never frees a copy still in use.
//
//   // In Forward of a PackedWeightsLayer, weights w (shape ws) as op(A):
//   const PackedWeights::Handle packed =
//       PackedIfConstant(1, {w, &ws, math::GemmOperand::kA, CblasNoTrans, M, K, 1}, M, N, K);
//   math::vanto_cpu_gemm_packed(math::GemmOperand::kA, packed.get(), ...);  // null: unpacked
#ifndef SRC_LAYER_PACKED_WEIGHTS_H_
#define SRC_LAYER_PACKED_WEIGHTS_H_

#include <stdint.h>

#include <memory>
#include <mutex>

#include "layer/constant_inputs.h"
#include "layer/vantrel_layer.h"
#include "tensor/tshape.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

class PackedWeights {
 public:
  // What is packed: `count` matrices stored one after another from `data`
  // (the storage of a tensor of shape `shape`), each the operand op(X) of
  // `lanes` lanes over `depth` steps as vanto_cpu_gemm reads it with
  // `trans`. Matrix i is packed at float i * lanes * depth, the offset of
  // its unpacked form.
  struct Key {
    const float* data;
    const TShape* shape;
    math::GemmOperand operand;
    CBLAS_TRANSPOSE trans;
    int lanes;
    int depth;
    uint64_t count;
  };
  using Handle = std::shared_ptr<const float>;

  // The packed form for `key`, packed on the first call with these values
  // and kept until a call with others (another address or shape) replaces
  // it. count * lanes * depth floats must lie in the tensor. Null when the
  // memory for it cannot be had: the caller runs the unpacked product.
  Handle Get(const Key& key);

 private:
  struct Entry;
  std::mutex mutex_;
  std::shared_ptr<const Entry> entry_;
};

// Base of the operators that pack constant weights: the constant-input mask
// and the packed copy.
class PackedWeightsLayer : public VantrelLayer, public ConstantInputs {
 public:
  void SetConstantInputs(uint64_t mask) override { constant_inputs_ = mask; }

 protected:
  // The packed form of `key` when input `input` is constant and the product
  // is a GEMM (not run as a matrix-vector product: M, N and K given); null
  // otherwise or when it cannot be packed.
  PackedWeights::Handle PackedIfConstant(size_t input, const PackedWeights::Key& key, int M, int N,
                                         int K);

 private:
  uint64_t constant_inputs_ = 0;
  PackedWeights packed_weights_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_PACKED_WEIGHTS_H_
