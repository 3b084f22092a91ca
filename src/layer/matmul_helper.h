// MatMulComputeHelper: the matrix products of an N-dimensional matrix
// multiplication with batch broadcasting.
//
//   MatMulComputeHelper h;
//   if (h.Compute(a.Shape(), b.Shape()) != 0) return -1;   // logged
//   for (size_t i = 0; i < h.y_offsets_.size(); ++i)
//     gemm(h.m_, h.n_, h.k_, A + h.a_offsets_[i], B + h.b_offsets_[i], Y + h.y_offsets_[i]);
//
// Both operands are padded with 1s to a common rank P; the last two
// dimensions are the matrices, the others the batch. A 1-D A is one row; a
// 1-D B with a 2-D or higher A makes every row of A its own 1 x K product.
// When B's leading dimensions multiply to 1, all of A's leading dimensions
// fold into the rows of one product and the output keeps A's rank: A (3,4)
// by B (1,4,5) gives (3,5). Output matrices are numbered in row-major order
// of the batch index; a batch dimension of extent 1 is pinned to index 0.
//
// One helper may serve call after call (MatMul keeps one in its instance):
// Compute starts from empty offset lists and keeps their storage, so shapes
// met before cost no allocation.
#ifndef SRC_LAYER_MATMUL_HELPER_H_
#define SRC_LAYER_MATMUL_HELPER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {

struct MatMulComputeHelper {
  // 0 with the fields below filled, or -1 after a "MatMul operator" record:
  // "input1 and input2 shape ndim must >= 1", "dimension mismatch" (1-D
  // operands of unequal lengths included), "left operand cannot broadcast on
  // dim <i>", "right operand cannot broadcast on dim <i>", or "matrix size
  // too large" when a product dimension exceeds INT32_MAX or an operand or
  // the output holds more than 2^32 - 1 elements.
  int Compute(const TShape& a, const TShape& b);
  // Stores the offsets of every output matrix under batch dimension `dim`
  // and the batch indices given (in whole matrices).
  void RecursiveFill(size_t dim, size_t a_index, size_t b_index, size_t y_index);

  uint64_t a_matrix_size_ = 0;
  uint64_t b_matrix_size_ = 0;
  uint64_t y_matrix_size_ = 0;
  uint64_t batch_rank_ = 0;
  std::vector<int32_t> a_padded_dims_;
  std::vector<int32_t> b_padded_dims_;
  std::vector<int32_t> y_batch_dims_;
  std::vector<uint64_t> a_batch_strides_;
  std::vector<uint64_t> b_batch_strides_;
  std::vector<uint64_t> y_batch_strides_;
  TShape y_shape_;
  int32_t m_ = 0;
  int32_t n_ = 0;
  int32_t k_ = 0;
  // One entry per output matrix: element offsets into A, B and the output.
  // Empty when the output matrices hold no element (nothing to compute).
  std::vector<uint64_t> a_offsets_;
  std::vector<uint64_t> b_offsets_;
  std::vector<uint64_t> y_offsets_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_MATMUL_HELPER_H_
