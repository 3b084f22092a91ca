/*
 * Multiplies two float32 tensors into an output whose shape must already match the plan. Forward
 * first checks that there are two inputs and one output, all float32. It then leases a
 * MatMulComputeHelper from the instance, which yields the output shape, m, n, k and one offset
 * triple per output matrix. It runs one GEMM per triple. When PackedIfConstant returns packed
 * matrices for B, or failing that for A, the GEMMs read the packed form at that operand's offset.
 */
#include "layer/matmul.h"

#include "layer/instance_scratch.h"
#include "layer/layer_registry.h"
#include "layer/matmul_helper.h"
#include "layer/op_records.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {

int MatMul::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != 2) {
    VANTO_OP_ERROR("MatMul") << "bottom_blobs size != 2";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_OP_ERROR("MatMul") << "top_blobs size != 1";
    return -1;
  }
  const NDArray& a = *inputs[0];
  const NDArray& b = *inputs[1];
  NDArray& y = *outputs[0];
  if (!AllFloat32("MatMul", {&a, &b, &y})) return -1;

  // The lease holds the helper for the rest of the call, so the offset lists read below cannot be
  // overwritten by another caller.
  InstanceScratch<MatMulComputeHelper>::Lease lease(&helper_);
  MatMulComputeHelper& helper = *lease;
  if (helper.Compute(a.Shape(), b.Shape()) != 0) return -1;
  if (!(y.Shape() == helper.y_shape_)) {
    VANTO_OP_ERROR("MatMul") << "output shape mismatch";
    return -1;
  }
  // A product without output elements writes nothing.
  if (helper.m_ == 0 || helper.n_ == 0) return 0;
  const float* a_data = a.Dptr<float>();
  const float* b_data = b.Dptr<float>();
  float* y_data = y.Dptr<float>();
  const int m = helper.m_, n = helper.n_, k = helper.k_;
  // Constant weights packed once: every matrix of B, or of A when only A is
  // constant (a packed matrix lies at the offset of its unpacked form).
  const uint64_t b_matrix = uint64_t(uint32_t(k)) * uint32_t(n);
  const uint64_t a_matrix = uint64_t(uint32_t(m)) * uint32_t(k);
  math::GemmOperand operand = math::GemmOperand::kB;
  PackedWeights::Handle packed;
  if (b_matrix != 0) {
    packed = PackedIfConstant(
        1, {b_data, &b.Shape(), operand, CblasNoTrans, n, k, ElementCount(b.Shape()) / b_matrix}, m,
        n, k);
  }
  // A is tried only when B gave no packed weights, so at most one operand is ever packed.
  if (packed == nullptr && a_matrix != 0) {
    operand = math::GemmOperand::kA;
    packed = PackedIfConstant(
        0, {a_data, &a.Shape(), operand, CblasNoTrans, m, k, ElementCount(a.Shape()) / a_matrix}, m,
        n, k);
  }
  const std::vector<uint64_t>& packed_offsets =
      operand == math::GemmOperand::kB ? helper.b_offsets_ : helper.a_offsets_;
  for (size_t i = 0; i < helper.y_offsets_.size(); ++i) {
    // A null packed pointer makes the call use the plain operand pointers; otherwise matrix i of
    // the packed operand starts at that operand's offset for i.
    math::vanto_cpu_gemm_packed(operand, packed ? packed.get() + packed_offsets[i] : nullptr,
                                CblasNoTrans, CblasNoTrans, m, n, k, 1.0f,
                                a_data + helper.a_offsets_[i], b_data + helper.b_offsets_[i], 0.0f,
                                y_data + helper.y_offsets_[i]);
  }
  return 0;
}

VANTO_REGISTER_LAYER(MatMul);

}  // namespace dnn
}  // namespace vanto
