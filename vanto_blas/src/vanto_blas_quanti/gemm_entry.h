// The argument checks and the dispatch shared by the checked integer GEMM
// entries. The checks are a macro so that a failed check reports the source
// file of the entry that made it.
#ifndef VANTO_BLAS_QUANTI_GEMM_ENTRY_H_
#define VANTO_BLAS_QUANTI_GEMM_ENTRY_H_

#include "vantolog/checks.h"

// Order, TransA, TransB, M, N, K, lda, ldb, ldc and C must be in scope, and
// `a` must hold alpha.
#define VANTO_QUANTI_CHECK_GEMM_ARGUMENTS()                             \
  do {                                                                  \
    VANTO_CHECK_EQ(a, 1);                                               \
    VANTO_CHECK(C);                                                     \
    VANTO_CHECK(Order == 101 || Order == 102);                          \
    VANTO_CHECK(TransA == 111 || TransA == 112);                        \
    VANTO_CHECK(TransB == 111 || TransB == 112);                        \
    if (Order == 101) {                                                 \
      if (TransA == 111) { VANTO_CHECK_EQ(lda, K); } else { VANTO_CHECK_EQ(lda, M); } \
      if (TransB == 111) { VANTO_CHECK_EQ(ldb, N); } else { VANTO_CHECK_EQ(ldb, K); } \
      VANTO_CHECK_EQ(ldc, N);                                           \
    } else {                                                            \
      if (TransA == 111) { VANTO_CHECK_EQ(lda, M); } else { VANTO_CHECK_EQ(lda, K); } \
      if (TransB == 111) { VANTO_CHECK_EQ(ldb, K); } else { VANTO_CHECK_EQ(ldb, N); } \
      VANTO_CHECK_EQ(ldc, M);                                           \
    }                                                                   \
  } while (0)

namespace vanto_blas_quanti {

// Calls the table entry of the product: a row-major product directly, a
// column-major one as the row-major product of the transposes.
template <class Entry, class Alpha, class T>
void DispatchGemm(const Entry (&table)[4], int Order, int TransA, int TransB, int M, int N,
                  int K, Alpha alpha, const T* A, const T* B, Alpha beta, int32_t* C) {
  const int ta = TransA == 112 ? 1 : 0;
  const int tb = TransB == 112 ? 1 : 0;
  if (Order == 101) {
    table[2 * ta + tb](M, N, K, alpha, A, B, beta, C);
  } else {
    table[2 * tb + ta](N, M, K, alpha, B, A, beta, C);
  }
}

}  // namespace vanto_blas_quanti

#endif  // VANTO_BLAS_QUANTI_GEMM_ENTRY_H_
