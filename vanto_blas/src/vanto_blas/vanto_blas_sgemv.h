// Internals of the single-precision GEMV.
#ifndef VANTO_BLAS_VANTO_BLAS_SGEMV_H_
#define VANTO_BLAS_VANTO_BLAS_SGEMV_H_

#include <cstdint>

namespace vanto_blas {

// Column-major kernels over an m x n matrix a (column j at a + j * lda).
// vanto_sgemv_n: y (m elements) receives, for each column j in order, the
// fused update y[i] += t * a(i, j) with t = alpha * x[j] rounded.
// vanto_sgemv_t: y (n elements) gets y[j] += alpha * s fused, s being the dot
// product of column j with x (m elements) accumulated from +0 in order.
int vanto_sgemv_n(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda, const float* x,
                  std::int64_t incx, float* y, std::int64_t incy, float alpha);
int vanto_sgemv_t(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda, const float* x,
                  std::int64_t incx, float* y, std::int64_t incy, float alpha);

// The same two kernels in NEON intrinsics for unit strides; the results are
// bit-identical. Called only when HasVectorFma().
int vanto_sgemv_n_neon(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda,
                       const float* x, float* y, float alpha);
int vanto_sgemv_t_neon(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda,
                       const float* x, float* y, float alpha);

// Scales n elements of x (stride incx) by alpha; alpha == 0 (either sign)
// writes +0. Nothing when n <= 0 or incx <= 0.
int cscal_k(std::int64_t n, float alpha, float* x, std::int64_t incx);

// Row-major reference kernels (y of m elements, A m x n, or n x m when
// transposed): y[i] = alpha * s + beta * y[i], fused, beta * y[i] rounded.
void seq_sgemv_notrans_c(int m, int n, float alpha, const float* A, const float* x, float beta,
                         float* y);
void seq_sgemv_trans_c(int m, int n, float alpha, const float* A, const float* x, float beta,
                       float* y);

}  // namespace vanto_blas

#endif  // VANTO_BLAS_VANTO_BLAS_SGEMV_H_
