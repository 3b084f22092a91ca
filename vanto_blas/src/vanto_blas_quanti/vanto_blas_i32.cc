// The checked int32 product and its four reference kernels.
#include <cstdint>

#include "gemm_entry.h"
#include "reference_gemm.h"
#include "vanto_blas/vanto_blas_quanti.h"
#include "vantolog/checks.h"

namespace {

using I32Kernel = void (*)(int, int, int, int32_t, const int32_t*, const int32_t*, int32_t,
                           int32_t*);

// Each kernel fixes ReferenceGemm's two transpose flags at compile time, so one plain I32Kernel
// pointer can stand for each flag pair; this one transposes neither operand.
void seq_matrix_mul_i32_i32_nn_c(int M, int N, int K, int32_t alpha, const int32_t* A,
                                 const int32_t* B, int32_t beta, int32_t* C) {
  vanto_blas_quanti::ReferenceGemm<false, false>(M, N, K, alpha, A, B, beta, C);
}

void seq_matrix_mul_i32_i32_nt_c(int M, int N, int K, int32_t alpha, const int32_t* A,
                                 const int32_t* B, int32_t beta, int32_t* C) {
  vanto_blas_quanti::ReferenceGemm<false, true>(M, N, K, alpha, A, B, beta, C);
}

void seq_matrix_mul_i32_i32_tn_c(int M, int N, int K, int32_t alpha, const int32_t* A,
                                 const int32_t* B, int32_t beta, int32_t* C) {
  vanto_blas_quanti::ReferenceGemm<true, false>(M, N, K, alpha, A, B, beta, C);
}

void seq_matrix_mul_i32_i32_tt_c(int M, int N, int K, int32_t alpha, const int32_t* A,
                                 const int32_t* B, int32_t beta, int32_t* C) {
  vanto_blas_quanti::ReferenceGemm<true, true>(M, N, K, alpha, A, B, beta, C);
}

// The kernels are kept in nn, nt, tn, tt order. DispatchGemm picks one and forwards sizes, scalars
// and operands; the leading dimensions go only to the argument checks.
constexpr I32Kernel func_gemm_i32_i32[4] = {
    seq_matrix_mul_i32_i32_nn_c,
    seq_matrix_mul_i32_i32_nt_c,
    seq_matrix_mul_i32_i32_tn_c,
    seq_matrix_mul_i32_i32_tt_c,
};

}  // namespace

extern "C" void vanto_i32_i32_gemm(int Order, int TransA, int TransB, int M, int N, int K,
                                   int32_t alpha, const int32_t* A, int lda, const int32_t* B,
                                   int ldb, int32_t beta, int32_t* C, int ldc) {
  // The argument checks report this local copy, so a bad alpha reads "a == 1 (2 vs. 1)". An int32
  // prints as a number, while the int8 entry's alpha prints as a raw character.
  const int32_t a = alpha;
  VANTO_QUANTI_CHECK_GEMM_ARGUMENTS();
  vanto_blas_quanti::DispatchGemm(func_gemm_i32_i32, Order, TransA, TransB, M, N, K, alpha, A,
                                  B, beta, C);
}
