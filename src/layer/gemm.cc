/*
 * Computes Y = alpha * op(A) * op(B) + beta * C for float32 matrices. Init stores the attributes.
 * Forward checks counts and ranks, prefills Y from C (or with zero) when beta is not 0, derives M,
 * N and K through GemmHelper, and checks them against Y and B. It then hands the product to the
 * packed math routine together with B's packed form, or A's when B has none.
 */
#include "layer/gemm.h"

#include <stdint.h>

#include <algorithm>

#include "layer/layer_registry.h"
#include "util/common.h"
#include "util/math_functions.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "Gemm";

#define GEMM_ERROR VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << kType << " operator "

// The element count in 64 bits (TShape::ProdSize wraps at 2^32).
uint64_t Elements(const TShape& shape) {
  // Multiplies the extents, returning UINT64_MAX when a product would pass it; a zero extent skips
  // that check and makes the count 0.
  uint64_t n = 1;
  for (uint32_t e : shape) {
    if (e != 0 && n > UINT64_MAX / e) return UINT64_MAX;
    n *= e;
  }
  return n;
}

}  // namespace

Gemm::~Gemm() = default;

std::string Gemm::GetType() const { return kType; }

int Gemm::Init(const AttributeMap& attributes) {
  int trans_a = 0;
  int trans_b = 0;
  // Each read runs only if the previous ones succeeded, so the first failing attribute's status is
  // returned; num_inputs has no default.
  int status = ReadValue(attributes, &num_inputs_, "num_inputs", kType);
  if (status == 0) status = ReadValueWithDefault(attributes, &alpha_, "alpha", 1.0f, kType);
  if (status == 0) status = ReadValueWithDefault(attributes, &beta_, "beta", 1.0f, kType);
  if (status == 0) status = ReadValueWithDefault(attributes, &trans_a, "transA", 0, kType);
  if (status == 0) status = ReadValueWithDefault(attributes, &trans_b, "transB", 0, kType);
  if (status != 0) return status;
  trans_a_ = trans_a != 0;
  trans_b_ = trans_b != 0;
  return 0;
}

int Gemm::GemmHelper(const TShape& a, bool trans_a, const TShape& b, bool trans_b, int& M, int& N,
                     int& K) {
  // op(A) is M x K, stored (M,K) or, when transposed, (K,M); B is stored (K,N) or (N,K). M, N and
  // K are written before the inner-extent check.
  M = static_cast<int>(trans_a ? a[1] : a[0]);
  K = static_cast<int>(trans_a ? a[0] : a[1]);
  N = static_cast<int>(trans_b ? b[0] : b[1]);
  const int inner = static_cast<int>(trans_b ? b[1] : b[0]);
  if (inner != K) {
    GEMM_ERROR << "dimension not match!!!";
    return -1;
  }
  return 0;
}

int Gemm::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() != static_cast<size_t>(num_inputs_)) {
    GEMM_ERROR << "bottom_blobs size != num_inputs";
    return -1;
  }
  if (outputs.size() != 1) {
    GEMM_ERROR << "top_blobs size != 1";
    return -1;
  }
  // A's rank is checked before the input count below, so with a single rank-3 input the rank error
  // is reported first.
  if (inputs[0]->ndim() != 2) {
    GEMM_ERROR << "input dim != 2";
    return -1;
  }
  // The product reads B as a matrix: it must exist with two extents at least.
  if (inputs.size() < 2) {
    GEMM_ERROR << "bottom_blobs size should be >= 2";
    return -1;
  }
  const NDArray& a = *inputs[0];
  const NDArray& b = *inputs[1];
  NDArray& y = *outputs[0];
  if (b.ndim() < 2) {
    GEMM_ERROR << "input B dim < 2";
    return -1;
  }
  const float* a_data = a.Dptr<float>();
  const float* b_data = b.Dptr<float>();
  float* y_data = y.Dptr<float>();
  if (a_data == nullptr || b_data == nullptr || y_data == nullptr) return -1;

  const uint64_t y_count = Elements(y.Shape());
  // With beta 0 the prefill is skipped and C is never read, whatever its shape.
  if (beta_ != 0.0f) {
    if (inputs.size() < 3) {
      std::fill(y_data, y_data + y_count, 0.0f);
    } else {
      const NDArray& c = *inputs[2];
      const float* c_data = c.Dptr<float>();
      if (c_data == nullptr) return -1;
      const uint64_t c_count = Elements(c.Shape());
      if (c_count == 1) {
        std::fill(y_data, y_data + y_count, c_data[0]);
      } else if (c.Shape() == y.Shape()) {
        std::copy(c_data, c_data + y_count, y_data);
      } else if ((c.ndim() == 1 || c.Shape()[0] == 1) && y.ndim() == 2 && c_count == y.Shape()[1]) {
        // One row of N elements, repeated on every row of Y.
        for (uint32_t i = 0; i < y.Shape()[0]; ++i) {
          // The row form needs a C of rank 1 or with first extent 1, holding exactly N elements. C
          // (2,1) against Y (2,2) has 2 elements but first extent 2, so it falls to the bias
          // error.
          std::copy(c_data, c_data + c_count, y_data + static_cast<uint64_t>(i) * c_count);
        }
      } else {
        GEMM_ERROR << "bias shape wrong!!!";
        return -1;
      }
    }
  }

  int M = 0, N = 0, K = 0;
  if (GemmHelper(a.Shape(), trans_a_, b.Shape(), trans_b_, M, N, K) != 0) return -1;
  // The product writes M x N elements of Y and reads K x N of B.
  const int64_t mn = static_cast<int64_t>(M) * N;
  // M * N is computed in 64 bits and must equal Y's element count; M 3 and N 4 need 12.
  if (mn < 0 || static_cast<uint64_t>(mn) != y_count) {
    GEMM_ERROR << "output shape error";
    return -1;
  }
  // B must hold at least K * N elements for the product to read.
  if (Elements(b.Shape()) < static_cast<uint64_t>(static_cast<int64_t>(K) * N)) {
    GEMM_ERROR << "dimension not match!!!";
    return -1;
  }
  const CBLAS_TRANSPOSE ta = trans_a_ ? CblasTrans : CblasNoTrans;
  const CBLAS_TRANSPOSE tb = trans_b_ ? CblasTrans : CblasNoTrans;
  // Constant weights packed once: B, or A when only A is constant.
  math::GemmOperand operand = math::GemmOperand::kB;
  // The first argument is the input position: 1 for B, then 0 for A when B yields no handle.
  // `operand` tells the routine which matrix the handle stands for.
  PackedWeights::Handle packed =
      PackedIfConstant(1, {b_data, &b.Shape(), operand, tb, N, K, 1}, M, N, K);
  if (packed == nullptr) {
    operand = math::GemmOperand::kA;
    packed = PackedIfConstant(0, {a_data, &a.Shape(), operand, ta, M, K, 1}, M, N, K);
  }
  math::vanto_cpu_gemm_packed(operand, packed.get(), ta, tb, M, N, K, alpha_, a_data, b_data, beta_,
                              y_data);
  return 0;
}

VANTO_REGISTER_LAYER(Gemm);

}  // namespace dnn
}  // namespace vanto
