// Argument checks shared by several BLAS routines. They are macros so that a
// failure reports the calling routine's own source file, and they name the
// caller's variables, whose names are the texts of the checks.
#ifndef VANTO_BLAS_VANTO_BLAS_CHECKS_H_
#define VANTO_BLAS_VANTO_BLAS_CHECKS_H_

#include "vantolog/checks.h"

// The GEMM checks, in order, over variables named Order, TransA, TransB, M,
// N, K, lda, ldb, C and ldc: C not null, the three codes, then each leading
// dimension against the natural width of its stored matrix.
#define VANTO_BLAS_CHECK_GEMM_ARGUMENTS()        \
  do {                                           \
    VANTO_CHECK(C);                              \
    VANTO_CHECK(Order == 101 || Order == 102);   \
    VANTO_CHECK(TransA == 111 || TransA == 112); \
    VANTO_CHECK(TransB == 111 || TransB == 112); \
    if (Order == 101) {                          \
      if (TransA == 111) {                       \
        VANTO_CHECK_EQ(lda, K);                  \
      } else {                                   \
        VANTO_CHECK_EQ(lda, M);                  \
      }                                          \
      if (TransB == 111) {                       \
        VANTO_CHECK_EQ(ldb, N);                  \
      } else {                                   \
        VANTO_CHECK_EQ(ldb, K);                  \
      }                                          \
      VANTO_CHECK_EQ(ldc, N);                    \
    } else {                                     \
      if (TransA == 111) {                       \
        VANTO_CHECK_EQ(lda, M);                  \
      } else {                                   \
        VANTO_CHECK_EQ(lda, K);                  \
      }                                          \
      if (TransB == 111) {                       \
        VANTO_CHECK_EQ(ldb, K);                  \
      } else {                                   \
        VANTO_CHECK_EQ(ldb, N);                  \
      }                                          \
      VANTO_CHECK_EQ(ldc, M);                    \
    }                                            \
  } while (false)

#endif  // VANTO_BLAS_VANTO_BLAS_CHECKS_H_
