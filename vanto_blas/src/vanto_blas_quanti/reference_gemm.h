// The unblocked reference products: for each (i, j), a wrapping 32-bit sum
// over k in increasing order, then C = alpha.sum + beta.C.
#ifndef VANTO_BLAS_QUANTI_REFERENCE_GEMM_H_
#define VANTO_BLAS_QUANTI_REFERENCE_GEMM_H_

#include <cstdint>

namespace vanto_blas_quanti {

// Operand element type T (int8, uint8 or int32) read as its value, widened
// to 32 bits. kTransA: A stored K x M; kTransB: B stored N x K.
template <bool kTransA, bool kTransB, class T>
void ReferenceGemm(int M, int N, int K, int32_t alpha, const T* A, const T* B, int32_t beta,
                   int32_t* C) {
  if (M <= 0 || N <= 0) return;
  const int64_t m = M, n = N, depth = K > 0 ? K : 0;
  const auto value = [](T v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); };
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      uint32_t sum = 0;
      for (int64_t k = 0; k < depth; ++k) {
        const T a = kTransA ? A[k * m + i] : A[i * depth + k];
        const T b = kTransB ? B[j * depth + k] : B[k * n + j];
        sum += value(a) * value(b);
      }
      int32_t& c = C[i * n + j];
      c = static_cast<int32_t>(static_cast<uint32_t>(alpha) * sum +
                               static_cast<uint32_t>(beta) * static_cast<uint32_t>(c));
    }
  }
}

}  // namespace vanto_blas_quanti

#endif  // VANTO_BLAS_QUANTI_REFERENCE_GEMM_H_
