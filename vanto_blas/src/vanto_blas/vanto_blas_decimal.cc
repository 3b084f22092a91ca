// The CBLAS entry points, the reference products, the level-1 routines and
// the rank-1 updates.
//
// Inside this library, routines reach each other through internal names
// only, never through an exported cblas_ name that another library in the
// process could also provide.
#include "vanto_blas/vanto_blas_decimal.h"

#include <cmath>

#include "vanto_blas/vanto_blas.h"
#include "vanto_blas/vanto_blas_checks.h"
#include "vanto_blas/vanto_blas_reference.h"

namespace vanto_blas {

// Each of the four wrappers fixes SeqMatrixMul's two transpose flags, so the instances can sit in
// func_sgemm_f32 as plain function pointers of one type.
void seq_matrix_mul_f32_nn_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C) {
  SeqMatrixMul<float, false, false>(M, N, K, alpha, A, B, beta, C);
}
void seq_matrix_mul_f32_nt_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C) {
  SeqMatrixMul<float, false, true>(M, N, K, alpha, A, B, beta, C);
}
void seq_matrix_mul_f32_tn_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C) {
  SeqMatrixMul<float, true, false>(M, N, K, alpha, A, B, beta, C);
}
void seq_matrix_mul_f32_tt_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C) {
  SeqMatrixMul<float, true, true>(M, N, K, alpha, A, B, beta, C);
}

// The order follows the index 2 * (first transposed) + (second transposed): nn 0, nt 1, tn 2, tt
// 3.
const SgemmKernelF32 func_sgemm_f32[4] = {seq_matrix_mul_f32_nn_c, seq_matrix_mul_f32_nt_c,
                                          seq_matrix_mul_f32_tn_c, seq_matrix_mul_f32_tt_c};

namespace {

template <typename T>
using GemmKernel = void (*)(int, int, int, T, const T*, const T*, T, T*);

// The double kernels, in the same index order as func_sgemm_f32.
constexpr GemmKernel<double> kDgemmKernels[4] = {
    SeqMatrixMul<double, false, false>, SeqMatrixMul<double, false, true>,
    SeqMatrixMul<double, true, false>, SeqMatrixMul<double, true, true>};

// The overloads are chosen by a value of T (ReferenceGemm passes T{}), so float takes the exported
// single-precision table and double takes kDgemmKernels.
const GemmKernel<float>* KernelTable(float) { return func_sgemm_f32; }
const GemmKernel<double>* KernelTable(double) { return kDgemmKernels; }

// The reference GEMM with every check of the blocked driver.
template <typename T>
void ReferenceGemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                   int K, T alpha, const T* A, int lda, const T* B, int ldb, T beta, T* C,
                   int ldc) {
  // The macro reads the parameters by name, so they must keep these names; any failed check aborts
  // before C is written.
  VANTO_BLAS_CHECK_GEMM_ARGUMENTS();
  const int ta = TransA == CblasTrans;
  const int tb = TransB == CblasTrans;
  // A column-major matrix with leading dimension ld is the row-major transpose over the same
  // memory, so the column-major branch swaps A with B, M with N, and the two flags in the index:
  // column-major TransA trans, TransB no gives index 2 * 0 + 1 = 1 (nt) and computes C^T = op(B)^T
  // op(A)^T.
  if (Order == CblasRowMajor) {
    // For example, row-major TransA trans and TransB no gives index 2 * 1 + 0 = 2, the tn kernel.
    KernelTable(T{})[2 * ta + tb](M, N, K, alpha, A, B, beta, C);
  } else {
    // Column-major C is the row-major product of the transposes.
    KernelTable(T{})[2 * tb + ta](N, M, K, alpha, B, A, beta, C);
  }
}

// The reference GEMV, row-major only. Its check texts call Y "C", incX
// "ldb" and incY "ldc".
template <typename T>
void ReferenceGemv(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, T alpha, const T* A,
                   int lda, const T* X, int incX, T beta, T* Y, int incY) {
  T* const C = Y;
  VANTO_CHECK(C);
  // Only row-major is accepted; column-major aborts.
  VANTO_CHECK_EQ(Order, 101);
  const CBLAS_TRANSPOSE Trans = TransA;
  VANTO_CHECK(Trans == 111 || Trans == 112);
  // lda must be the stored row width: N for an M x N matrix, M when A is stored N x M for the
  // transposed product.
  if (Trans == 111) {
    VANTO_CHECK_EQ(lda, N);
  } else {
    VANTO_CHECK_EQ(lda, M);
  }
  const int ldb = incX;
  const int ldc = incY;
  // Only unit strides are accepted for x and y.
  VANTO_CHECK_EQ(ldb, 1);
  VANTO_CHECK_EQ(ldc, 1);
  if (Trans == 111) {
    SeqGemv<T, false>(M, N, alpha, A, X, beta, Y);
  } else {
    SeqGemv<T, true>(M, N, alpha, A, X, beta, Y);
  }
}

// A := alpha * x * y^T + A as the product of an M x 1 and a 1 x N matrix
// with beta 1, in the caller's order; the GEMM's "ldc" check tests lda.
template <typename T, typename Gemm>
void RankOneUpdate(Gemm gemm, CBLAS_ORDER Order, int M, int N, T alpha, const T* X, int incX,
                   const T* Y, int incY, T* A, int lda) {
  // The stride checks come first, before the GEMM's own checks.
  VANTO_CHECK_EQ(incX, 1);
  VANTO_CHECK_EQ(incY, 1);
  const bool row_major = Order == CblasRowMajor;
  // The X and Y widths are the ones the GEMM checks demand for K = 1 (row-major: 1 and N;
  // column-major: M and 1), so those checks pass and only lda, tested as ldc, can fail. With K = 1
  // and beta 1 each element becomes fma(alpha, x[i] * y[j] rounded, a).
  gemm(Order, CblasNoTrans, CblasNoTrans, M, N, 1, alpha, X, row_major ? 1 : M, Y,
       row_major ? N : 1, T{1}, A, lda);
}

// Every element is multiplied even when alpha is 0, so NaN and infinity become NaN and negative
// values become -0; N <= 0 leaves X untouched.
template <typename T>
void Scale(int N, T alpha, T* X, int incX) {
  VANTO_CHECK_EQ(incX, 1);
  for (std::int64_t i = 0; i < N; ++i) X[i] = X[i] * alpha;
}

// The locals exist so the check texts read "incx" and "incy". The sum starts at +0 and fuses in
// index order; N <= 0 returns +0.
template <typename T>
T Dot(int N, const T* X, int incX, const T* Y, int incY) {
  const int incx = incX;
  const int incy = incY;
  VANTO_CHECK_EQ(incx, 1);
  VANTO_CHECK_EQ(incy, 1);
  T sum = 0;
  for (std::int64_t i = 0; i < N; ++i) sum = std::fma(X[i], Y[i], sum);
  return sum;
}

// Each element is rounded once: Y[i] = fma(X[i], alpha, Y[i]); one check covers both strides, and
// its text carries no values.
void Axpy(int N, float alpha, const float* X, int incX, float* Y, int incY) {
  VANTO_CHECK(incX == 1 && incY == 1);
  for (std::int64_t i = 0; i < N; ++i) Y[i] = std::fma(X[i], alpha, Y[i]);
}

}  // namespace
}  // namespace vanto_blas

using vanto_blas::ReferenceGemm;
using vanto_blas::ReferenceGemv;

extern "C" {

// Single-precision GEMM goes to the blocked driver, not to the reference product.
void cblas_sgemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                 int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta,
                 float* C, int ldc) {
  vanto_f32_sgemm(Order, TransA, TransB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void cblas_sgemv(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, float alpha,
                 const float* A, int lda, const float* X, int incX, float beta, float* Y,
                 int incY) {
  vanto_f32_sgemv(Order, TransA, M, N, alpha, A, lda, X, incX, beta, Y, incY);
}

// The reference product under the same argument checks as the driver.
void vanto_sgemm_inhouse(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M,
                         int N, int K, float alpha, const float* A, int lda, const float* B,
                         int ldb, float beta, float* C, int ldc) {
  ReferenceGemm<float>(Order, TransA, TransB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void vanto_sgemv_inhouse(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, float alpha,
                         const float* A, int lda, const float* X, int incX, float beta, float* Y,
                         int incY) {
  ReferenceGemv<float>(Order, TransA, M, N, alpha, A, lda, X, incX, beta, Y, incY);
}

// Each step adds in double and rounds back to float, in index order; N <= 0 returns +0.
float cblas_sasum(int N, const float* X, int incX) {
  VANTO_CHECK_EQ(incX, 1);
  float sum = 0.0f;
  for (std::int64_t i = 0; i < N; ++i) {
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(std::fabs(X[i])));
  }
  return sum;
}

void cblas_saxpy(int N, float alpha, const float* X, int incX, float* Y, int incY) {
  vanto_blas::Axpy(N, alpha, X, incX, Y, incY);
}

void cblas_sscal(int N, float alpha, float* X, int incX) { vanto_blas::Scale(N, alpha, X, incX); }

// Y is first scaled by beta through Scale, with no zero case (beta 0 turns an infinite y into
// NaN), then X is added by fma, so each element rounds twice.
void cblas_saxpby(int N, float alpha, const float* X, int incX, float beta, float* Y, int incY) {
  VANTO_CHECK(incX == 1 && incY == 1);
  vanto_blas::Scale(N, beta, Y, incY);
  vanto_blas::Axpy(N, alpha, X, incX, Y, incY);
}

float cblas_sdot(int N, const float* X, int incX, const float* Y, int incY) {
  return vanto_blas::Dot(N, X, incX, Y, incY);
}

// The rank-1 update runs through the blocked driver, whose failed ldc check reports the caller's
// lda under the name "ldc".
void vanto_f32_sger(CBLAS_ORDER Order, int M, int N, float alpha, const float* X, int incX,
                    const float* Y, int incY, float* A, int lda) {
  vanto_blas::RankOneUpdate(vanto_f32_sgemm, Order, M, N, alpha, X, incX, Y, incY, A, lda);
}

void cblas_sger(CBLAS_ORDER Order, int M, int N, float alpha, const float* X, int incX,
                const float* Y, int incY, float* A, int lda) {
  vanto_f32_sger(Order, M, N, alpha, X, incX, Y, incY, A, lda);
}

// Double precision has only the reference path.
void cblas_dgemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                 int K, double alpha, const double* A, int lda, const double* B, int ldb,
                 double beta, double* C, int ldc) {
  ReferenceGemm<double>(Order, TransA, TransB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void cblas_dgemv(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, double alpha,
                 const double* A, int lda, const double* X, int incX, double beta, double* Y,
                 int incY) {
  ReferenceGemv<double>(Order, TransA, M, N, alpha, A, lda, X, incX, beta, Y, incY);
}

void cblas_dscal(int N, double alpha, double* X, int incX) { vanto_blas::Scale(N, alpha, X, incX); }

// The double rank-1 update runs through the reference GEMM instead of the blocked driver.
void cblas_dger(CBLAS_ORDER Order, int M, int N, double alpha, const double* X, int incX,
                const double* Y, int incY, double* A, int lda) {
  vanto_blas::RankOneUpdate(ReferenceGemm<double>, Order, M, N, alpha, X, incX, Y, incY, A, lda);
}

double cblas_ddot(int N, const double* X, int incX, const double* Y, int incY) {
  return vanto_blas::Dot(N, X, incX, Y, incY);
}

}  // extern "C"
