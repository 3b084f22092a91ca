// Unblocked reference products, shared by the reference entry points, the
// double-precision entries and the named row-major reference kernels.
//
// Every sum starts at +0 and accumulates by fused multiply-add in increasing
// order of the summed index; the result is alpha * sum + beta * c fused, with
// beta * c rounded first. There is no special case for alpha or beta.
#ifndef VANTO_BLAS_VANTO_BLAS_REFERENCE_H_
#define VANTO_BLAS_VANTO_BLAS_REFERENCE_H_

#include <cmath>
#include <cstdint>

namespace vanto_blas {

// C (M x N, row width N) from op(A) (M x K) and op(B) (K x N), all row-major
// and packed: A is M x K, or K x M when kTransA; B is K x N, or N x K when
// kTransB.
template <typename T, bool kTransA, bool kTransB>
void SeqMatrixMul(int M, int N, int K, T alpha, const T* A, const T* B, T beta, T* C) {
  for (std::int64_t i = 0; i < M; ++i) {
    for (std::int64_t j = 0; j < N; ++j) {
      T sum = 0;
      for (std::int64_t l = 0; l < K; ++l) {
        const T a = kTransA ? A[l * M + i] : A[i * K + l];
        const T b = kTransB ? B[j * K + l] : B[l * N + j];
        sum = std::fma(a, b, sum);
      }
      T& c = C[i * N + j];
      const T scaled = beta * c;
      c = std::fma(alpha, sum, scaled);
    }
  }
}

// y (M elements) from op(A) (M x N) and x (N elements), row-major and packed:
// A is M x N, or N x M (row width M) when kTrans.
template <typename T, bool kTrans>
void SeqGemv(int M, int N, T alpha, const T* A, const T* x, T beta, T* y) {
  for (std::int64_t i = 0; i < M; ++i) {
    T sum = 0;
    for (std::int64_t j = 0; j < N; ++j) {
      sum = std::fma(kTrans ? A[j * M + i] : A[i * N + j], x[j], sum);
    }
    const T scaled = beta * y[i];
    y[i] = std::fma(alpha, sum, scaled);
  }
}

}  // namespace vanto_blas

#endif  // VANTO_BLAS_VANTO_BLAS_REFERENCE_H_
