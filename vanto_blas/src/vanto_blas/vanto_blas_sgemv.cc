// The single-precision GEMV driver, its scalar kernels and the beta pass.
#include "vanto_blas/vanto_blas_sgemv.h"

#include <cmath>
#include <cstdlib>

#include "vanto_blas/vanto_blas.h"
#include "vanto_blas/vanto_blas_reference.h"
#include "vanto_blas/vanto_blas_sgemm.h"
#include "vantolog/checks.h"

namespace vanto_blas {

using std::int64_t;

int vanto_sgemv_n(int64_t m, int64_t n, const float* a, int64_t lda, const float* x, int64_t incx,
                  float* y, int64_t incy, float alpha) {
  if (incx == 1 && incy == 1 && HasVectorFma())
    return vanto_sgemv_n_neon(m, n, a, lda, x, y, alpha);
  for (int64_t j = 0; j < n; ++j) {
    const float t = alpha * x[j * incx];
    for (int64_t i = 0; i < m; ++i) y[i * incy] = std::fma(t, a[i + j * lda], y[i * incy]);
  }
  return 0;
}

int vanto_sgemv_t(int64_t m, int64_t n, const float* a, int64_t lda, const float* x, int64_t incx,
                  float* y, int64_t incy, float alpha) {
  if (incx == 1 && incy == 1 && HasVectorFma())
    return vanto_sgemv_t_neon(m, n, a, lda, x, y, alpha);
  for (int64_t j = 0; j < n; ++j) {
    float s = 0.0f;
    for (int64_t i = 0; i < m; ++i) s = std::fma(a[i + j * lda], x[i * incx], s);
    y[j * incy] = std::fma(alpha, s, y[j * incy]);
  }
  return 0;
}

int cscal_k(int64_t n, float alpha, float* x, int64_t incx) {
  if (n <= 0 || incx <= 0) return 0;
  for (int64_t i = 0; i < n; ++i) {
    float& v = x[i * incx];
    v = alpha == 0.0f ? 0.0f : v * alpha;
  }
  return 0;
}

void seq_sgemv_notrans_c(int m, int n, float alpha, const float* A, const float* x, float beta,
                         float* y) {
  SeqGemv<float, false>(m, n, alpha, A, x, beta, y);
}

void seq_sgemv_trans_c(int m, int n, float alpha, const float* A, const float* x, float beta,
                       float* y) {
  SeqGemv<float, true>(m, n, alpha, A, x, beta, y);
}

namespace {

using GemvKernel = int (*)(int64_t, int64_t, const float*, int64_t, const float*, int64_t, float*,
                           int64_t, float);
constexpr GemvKernel gemv[2] = {vanto_sgemv_n, vanto_sgemv_t};

// Floats of the scratch area that fit on the stack.
constexpr int64_t kStackAreaFloats = 512;
constexpr std::int32_t kStackMarker = 0x7fc01234;

}  // namespace
}  // namespace vanto_blas

// Check texts call Y "C", incX "ldb" and incY "ldc", and the dimensions of
// op(A) "m" and "n".
extern "C" void vanto_f32_sgemv(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N,
                                float alpha, const float* A, int lda, const float* X, int incX,
                                float beta, float* Y, int incY) {
  float* const C = Y;
  VANTO_CHECK(C);
  VANTO_CHECK(Order == 101 || Order == 102);
  const CBLAS_TRANSPOSE Trans = TransA;
  VANTO_CHECK(Trans == 111 || Trans == 112);
  const int m = M;
  const int n = N;
  // Row-major 111 and column-major 112 store op(A)'s rows contiguously: one
  // dot product per output. The other two store its columns contiguously.
  const bool dot_products = (Order == CblasRowMajor) == (Trans == CblasNoTrans);
  if (dot_products) {
    VANTO_CHECK_EQ(lda, n);
  } else {
    VANTO_CHECK_EQ(lda, m);
  }
  const int ldb = incX;
  const int ldc = incY;
  VANTO_CHECK_EQ(ldb, 1);
  VANTO_CHECK_EQ(ldc, 1);

  if (!(beta == 1.0f)) vanto_blas::cscal_k(M, beta, Y, std::abs(incY));
  if (alpha == 0.0f) return;
  if (M < 0 || N < 0) return;  // an empty product

  // The kernels never touch the scratch area: with every pool buffer held,
  // the product goes on without it.
  const std::int64_t area_floats = (std::int64_t{M} + N + 35) & ~std::int64_t{3};
  void* const pool_area =
      area_floats > vanto_blas::kStackAreaFloats ? vanto_blas_memory_alloc(1) : nullptr;
  volatile std::int32_t stack_check = vanto_blas::kStackMarker;
  if (dot_products) {
    vanto_blas::gemv[1](N, M, A, lda, X, incX, Y, incY, alpha);
  } else {
    vanto_blas::gemv[0](M, N, A, lda, X, incX, Y, incY, alpha);
  }
  VANTO_CHECK(stack_check == 0x7fc01234);
  if (pool_area != nullptr) vanto_blas_memory_free(pool_area);
}
