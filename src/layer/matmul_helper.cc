#include "layer/matmul_helper.h"

#include <stdint.h>

#include <algorithm>

#include "layer/op_records.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kLabel[] = "MatMul";

// Every extent at most INT32_MAX and fewer than 2^32 elements in all.
bool Fits(const TShape& s) {
  for (uint32_t e : s) {
    if (e > INT32_MAX) return false;
  }
  return ElementCount(s) < kTooManyElements;
}

}  // namespace

int MatMulComputeHelper::Compute(const TShape& a, const TShape& b) {
  // A helper serves call after call: nothing of an earlier product may
  // remain (the lists keep their capacity).
  a_offsets_.clear();
  b_offsets_.clear();
  y_offsets_.clear();
  const uint32_t ra = a.ndim();
  const uint32_t rb = b.ndim();
  if (ra == 0 || rb == 0) {
    VANTO_OP_ERROR(kLabel) << "input1 and input2 shape ndim must >= 1";
    return -1;
  }
  if (!Fits(a) || !Fits(b)) {
    VANTO_OP_ERROR(kLabel) << "matrix size too large";
    return -1;
  }

  // Single product: B's leading dimensions multiply to 1, so every row of A,
  // whatever its batch position, meets the same matrix.
  if (ra >= 2 && rb >= 2 && b[rb - 2] == ExtentProduct(b, 0, rb - 1)) {
    const uint64_t m = ExtentProduct(a, 0, ra - 1);
    k_ = static_cast<int32_t>(a[ra - 1]);
    n_ = static_cast<int32_t>(b[rb - 1]);
    y_shape_ = a;
    y_shape_[ra - 1] = b[rb - 1];
    a_offsets_.assign(1, 0);
    b_offsets_.assign(1, 0);
    y_offsets_.assign(1, 0);
    if (a[ra - 1] != b[rb - 2]) {
      VANTO_OP_ERROR(kLabel) << "dimension mismatch";
      return -1;
    }
    if (m > INT32_MAX || ElementCount(y_shape_) >= kTooManyElements) {
      VANTO_OP_ERROR(kLabel) << "matrix size too large";
      return -1;
    }
    m_ = static_cast<int32_t>(m);
    return 0;
  }

  // General case: both shapes padded with 1s to rank P.
  const uint32_t r = std::max(ra, rb);
  const uint32_t p = r + (rb == 1 ? 1 : 0);
  a_padded_dims_.assign(p, 1);
  b_padded_dims_.assign(p, 1);
  if (rb == 1) {
    b_padded_dims_[p - 2] = static_cast<int32_t>(b[0]);
    if (ra == 1) {
      a_padded_dims_[1] = static_cast<int32_t>(a[0]);
    } else {
      // (a[0], ..., a[ra-2], 1, a[ra-1]): each row of A is its own 1 x K matrix.
      for (uint32_t i = 0; i + 1 < ra; ++i) a_padded_dims_[i] = static_cast<int32_t>(a[i]);
      a_padded_dims_[p - 1] = static_cast<int32_t>(a[ra - 1]);
    }
  } else {
    for (uint32_t i = 0; i < ra; ++i) a_padded_dims_[p - ra + i] = static_cast<int32_t>(a[i]);
    for (uint32_t i = 0; i < rb; ++i) b_padded_dims_[p - rb + i] = static_cast<int32_t>(b[i]);
  }

  const bool vector_operand = ra == 1 || rb == 1;
  const uint32_t ry = vector_operand ? r - 1 : r;
  // The output shape is built in place: a helper kept from call to call
  // reuses its storage (ry <= p).
  TShape& y = y_shape_;
  y.Assign(a_padded_dims_.begin(), a_padded_dims_.begin() + ry);
  for (uint32_t i = 0; i < ry; ++i) y[i] = 0;
  for (uint32_t i = 0; i + 2 < p; ++i) {
    const int32_t ad = a_padded_dims_[i];
    const int32_t bd = b_padded_dims_[i];
    const int32_t yd = std::max(ad, bd);
    y[i] = static_cast<uint32_t>(yd);
    if (ad != 1 && ad != yd) {
      VANTO_OP_ERROR(kLabel) << "left operand cannot broadcast on dim " << i;
      return -1;
    }
    if (bd != yd && bd != 1) {
      VANTO_OP_ERROR(kLabel) << "right operand cannot broadcast on dim " << i;
      return -1;
    }
  }

  m_ = vector_operand ? 1 : static_cast<int32_t>(a[ra - 2]);
  k_ = static_cast<int32_t>(a[ra - 1]);
  n_ = rb == 1 ? 1 : static_cast<int32_t>(b[rb - 1]);
  // The inner dimensions agree; two vectors must have the same length as
  // well, or the product would read beyond the shorter B.
  const uint32_t b_inner = rb == 1 ? b[0] : b[rb - 2];
  if (a[ra - 1] != b_inner) {
    VANTO_OP_ERROR(kLabel) << "dimension mismatch";
    return -1;
  }
  if (ra >= 2 && rb >= 2) {
    y[p - 2] = static_cast<uint32_t>(m_);
    y[p - 1] = static_cast<uint32_t>(n_);
  } else if (ra == 1 && rb >= 2) {
    y[ry - 1] = static_cast<uint32_t>(n_);
  }
  batch_rank_ = p - 2;
  if (ElementCount(y_shape_) >= kTooManyElements) {
    VANTO_OP_ERROR(kLabel) << "matrix size too large";
    return -1;
  }

  if (batch_rank_ == 0) {
    a_offsets_.assign(1, 0);
    b_offsets_.assign(1, 0);
    y_offsets_.assign(1, 0);
    return 0;
  }
  a_matrix_size_ = uint64_t(uint32_t(m_)) * uint32_t(k_);
  b_matrix_size_ = uint64_t(uint32_t(k_)) * uint32_t(n_);
  y_matrix_size_ = uint64_t(uint32_t(m_)) * uint32_t(n_);
  y_batch_dims_.assign(batch_rank_, 0);
  a_batch_strides_.assign(batch_rank_, 0);
  b_batch_strides_.assign(batch_rank_, 0);
  y_batch_strides_.assign(batch_rank_, 0);
  for (size_t d = batch_rank_; d-- > 0;) {
    y_batch_dims_[d] = std::max(a_padded_dims_[d], b_padded_dims_[d]);
    if (d == batch_rank_ - 1) {
      a_batch_strides_[d] = b_batch_strides_[d] = y_batch_strides_[d] = 1;
    } else {
      a_batch_strides_[d] = uint64_t(a_padded_dims_[d + 1]) * a_batch_strides_[d + 1];
      b_batch_strides_[d] = uint64_t(b_padded_dims_[d + 1]) * b_batch_strides_[d + 1];
      y_batch_strides_[d] = uint64_t(y_batch_dims_[d + 1]) * y_batch_strides_[d + 1];
    }
  }
  // Output matrices without elements, or no output matrix at all, need no
  // product (and the extents of an empty output are not bounded by its size).
  const uint64_t matrices = uint64_t(y_batch_dims_[0]) * y_batch_strides_[0];
  if (y_matrix_size_ == 0 || matrices == 0) return 0;
  a_offsets_.assign(matrices, 0);
  b_offsets_.assign(matrices, 0);
  y_offsets_.assign(matrices, 0);
  RecursiveFill(0, 0, 0, 0);
  return 0;
}

void MatMulComputeHelper::RecursiveFill(size_t dim, size_t a_index, size_t b_index,
                                        size_t y_index) {
  if (dim == batch_rank_) {
    a_offsets_[y_index] = a_index * a_matrix_size_;
    b_offsets_[y_index] = b_index * b_matrix_size_;
    y_offsets_[y_index] = y_index * y_matrix_size_;
    return;
  }
  const bool a_broadcast = a_padded_dims_[dim] == 1;
  const bool b_broadcast = b_padded_dims_[dim] == 1;
  for (size_t i = 0; i < static_cast<size_t>(y_batch_dims_[dim]); ++i) {
    RecursiveFill(dim + 1, a_index + (a_broadcast ? 0 : i * a_batch_strides_[dim]),
                  b_index + (b_broadcast ? 0 : i * b_batch_strides_[dim]),
                  y_index + i * y_batch_strides_[dim]);
  }
}

}  // namespace dnn
}  // namespace vanto
