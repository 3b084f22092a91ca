// The vector kernels of the softmax family (softmax.h): a row kernel for the
// normalisation over contiguous elements, and a column kernel for the
// normalisation along an axis with contiguous inner runs. exp is the vector
// function of vrt/neon_math.h.
#ifndef SRC_LAYER_SOFTMAX_KERNEL_H_
#define SRC_LAYER_SOFTMAX_KERNEL_H_

#include <cstddef>
#include <cstdint>

namespace vanto {
namespace dnn {
namespace softmax {

// The largest of x[0..n), n >= 1, compared with `>` from x[0] onward. A row
// holding NaN gives a NaN result from every kernel below whatever it returns.
float RowMax(const float* x, uint32_t n);

// y[j] = exp(x[j] - max) for j < n, and returns their sum. With
// `clamp_at_minus_64`, differences below -64 count as -64.
float ExpRow(const float* x, float* y, uint32_t n, float max, bool clamp_at_minus_64);

// y[j] *= scale for j < n.
void ScaleRow(float* y, uint32_t n, float scale);

// Softmax of the row x[0..n) into y: the maximum, exp and sum in one pass,
// then the product with the reciprocal of the sum.
void SoftmaxRow(const float* x, float* y, uint32_t n, bool clamp_at_minus_64);

// SoftmaxRow of each of `rows` consecutive rows of n elements (row r at
// x + r * n, into y + r * n); each row's successor is fetched into the
// cache while its exp pass runs.
void SoftmaxRows(const float* x, float* y, uint32_t rows, uint32_t n, bool clamp_at_minus_64);

// Softmax along the middle extent of x viewed as [c, inner] (row k at
// x + k * inner), for each of the `inner` columns: vectorised across them.
void SoftmaxColumns(const float* x, float* y, uint32_t c, uint32_t inner);

}  // namespace softmax
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_SOFTMAX_KERNEL_H_
