// Integer matrix products of libvanto_blas: int8 x int8 -> int32 (with int8
// and uint8 reference kernels and NEON kernels), int32 x int32 -> int32, an
// int8 dot product and rank-1 update, and an int8 product with a scaled and
// saturated int8 result.
//
// Codes: Order 101 row-major, 102 column-major; TransA/TransB 111 no
// transpose, 112 transpose. Leading dimensions must equal the stored row
// length. Integer sums wrap modulo 2^32; nothing saturates except the int8
// result of vanto_i8_i8_gemm_shift. The checked entries end the process with
// a fatal check on a bad argument.
//
// Kernels (everything below the checked entries) take dense row-major
// operands without leading dimensions: A is M x K (K x M when transposed),
// B is K x N (N x K when transposed) and C is M x N. M <= 0 or N <= 0 leaves C
// untouched; K < 0 counts as K = 0.
#ifndef VANTO_BLAS_VANTO_BLAS_QUANTI_H_
#define VANTO_BLAS_VANTO_BLAS_QUANTI_H_

#include <stdbool.h>
#include <stdint.h>

#define VANTO_BLAS_QUANTI_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// ---- Checked entries --------------------------------------------------------

// C = A'.B' + beta.C (alpha must be 1).
VANTO_BLAS_QUANTI_EXPORT void vanto_i8_i32_gemm(int Order, int TransA, int TransB, int M, int N,
                                                int K, int8_t alpha, const int8_t* A, int lda,
                                                const int8_t* B, int ldb, int8_t beta, int32_t* C,
                                                int ldc);
// C = alpha.A'.B' + beta.C (alpha must be 1), all int32, wrapping.
VANTO_BLAS_QUANTI_EXPORT void vanto_i32_i32_gemm(int Order, int TransA, int TransB, int M, int N,
                                                 int K, int32_t alpha, const int32_t* A, int lda,
                                                 const int32_t* B, int ldb, int32_t beta,
                                                 int32_t* C, int ldc);
// Sum of X[i].Y[i] for i < N (0 for N <= 0); incx and incy must be 1.
VANTO_BLAS_QUANTI_EXPORT int32_t vanto_i8_i32_dot(int N, const int8_t* X, int incx,
                                                  const int8_t* Y, int incy);
// A = X.Y^T + A (M x N in Order, leading dimension lda); incx, incy must be 1.
VANTO_BLAS_QUANTI_EXPORT void vanto_i8_i32_ger(int Order, int M, int N, int8_t alpha,
                                               const int8_t* X, int incx, const int8_t* Y,
                                               int incy, int32_t* A, int lda);
// Row-major int8 product with power-of-two scales and a saturated int8 result:
// C = trunc(sat((alpha.2^alpha_shift . 2^(a_shift+b_shift).A.B' +
//                beta.2^beta_shift . 2^c_shift.C) / 2^output_shift)).
VANTO_BLAS_QUANTI_EXPORT void vanto_i8_i8_gemm_shift(
    int Order, int TransA, int TransB, int M, int N, int K, int8_t alpha, int8_t alpha_shift,
    const int8_t* A, int8_t a_shift, int lda, const int8_t* B, int8_t b_shift, int ldb,
    int8_t beta, int8_t beta_shift, int8_t* C, int8_t c_shift, bool output_shift_given,
    const int8_t* output_shift, int ldc);
// The computing half of vanto_i8_i8_gemm_shift, with the output exponent by value.
VANTO_BLAS_QUANTI_EXPORT void vanto_i8_i8_gemm_shift_inhouse(
    int Order, int TransA, int TransB, int M, int N, int K, int8_t alpha, int8_t alpha_shift,
    const int8_t* A, int8_t a_shift, int lda, const int8_t* B, int8_t b_shift, int ldb,
    int8_t beta, int8_t beta_shift, int8_t* C, int8_t c_shift, int8_t output_shift, int ldc);

// ---- Reference kernels: C = alpha.A'.B' + beta.C ------------------------------

#define VANTO_I8_REFERENCE_KERNEL(name, T)                                                 \
  VANTO_BLAS_QUANTI_EXPORT void name(int M, int N, int K, int8_t alpha, const T* A,        \
                                     const T* B, int8_t beta, int32_t* C)
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_i8_i32_nn_c, int8_t);
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_i8_i32_nt_c, int8_t);
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_i8_i32_tn_c, int8_t);
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_i8_i32_tt_c, int8_t);
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_u8_i32_nn_c, uint8_t);
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_u8_i32_nt_c, uint8_t);
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_u8_i32_tn_c, uint8_t);
VANTO_I8_REFERENCE_KERNEL(seq_matrix_mul_u8_i32_tt_c, uint8_t);
#undef VANTO_I8_REFERENCE_KERNEL

// ---- Table entries (func_gemm_i8_i32) and size-dispatching entries -----------
// All yield C = A'.B' + beta.C; the tt entries beta.C + alpha.A'.B'.

#define VANTO_I8_ENTRY(name)                                                            \
  VANTO_BLAS_QUANTI_EXPORT void name(int M, int N, int K, int8_t alpha, const int8_t* A, \
                                     const int8_t* B, int8_t beta, int32_t* C)
VANTO_I8_ENTRY(vanto_i8_i32_gemm_nn_aarch64);
VANTO_I8_ENTRY(vanto_i8_i32_gemm_nt_aarch64);
VANTO_I8_ENTRY(vanto_i8_i32_gemm_tn_aarch64);
VANTO_I8_ENTRY(vanto_i8_i32_gemm_tt_aarch64);
VANTO_I8_ENTRY(vanto_i8_i32_gemm_nn_neon);
VANTO_I8_ENTRY(vanto_i8_i32_gemm_nt_neon);
VANTO_I8_ENTRY(vanto_i8_i32_gemm_tn_neon);
VANTO_I8_ENTRY(vanto_i8_i32_gemm_tt_neon);
#undef VANTO_I8_ENTRY

// ---- Kernels --------------------------------------------------------------------
// alpha and beta are the sign-extended int8 values. Only the tt kernels
// multiply by alpha.

#define VANTO_I8_KERNEL(name)                                                             \
  VANTO_BLAS_QUANTI_EXPORT void name(int M, int N, int K, int alpha, const int8_t* A,      \
                                     const int8_t* B, int32_t* C, int beta)
#define VANTO_I8_KERNEL_OVERWRITE(name)                                                   \
  VANTO_BLAS_QUANTI_EXPORT void name(int M, int N, int K, const int8_t* A, const int8_t* B, \
                                     int32_t* C)

// Untransposed A. C = A.B' + beta.C.
VANTO_I8_KERNEL(vanto_i8_i32_gemm_nn_instrics_kernel);
VANTO_I8_KERNEL(vanto_i8_i32_gemm_nn_assmble_kernel);
VANTO_I8_KERNEL(vanto_i8_i32_gemm_nn_cache_kernel);
VANTO_I8_KERNEL(vanto_i8_i32_gemm_nt_instrics_kernel);
VANTO_I8_KERNEL(vanto_i8_i32_gemm_nt_assmble_kernel);
VANTO_I8_KERNEL(vanto_i8_i32_gemm_nt_cache_kernel);
// Single row (M is not read): C = A.B', overwritten.
VANTO_I8_KERNEL_OVERWRITE(vanto_i8_i32_gemm_nn_m1_kernel);
VANTO_I8_KERNEL_OVERWRITE(vanto_i8_i32_gemm_nt_m1_kernel);
// y[t] = sum over k < K of X[t.K + k].v[k] for t < N; the depth values from
// K - K mod 8 onward are read from v `stride` apart.
VANTO_BLAS_QUANTI_EXPORT void vanto_i8_i32_colmajor_nn_m1_kernel(int N, int stride, int K,
                                                                 const int8_t* X,
                                                                 const int8_t* v, int32_t* y);

// Transposed A. tn: C = A'.B + beta.C (intrinsics) or C = A'.B (the others);
// tt: C = beta.C + alpha.A'.B'.
VANTO_I8_KERNEL(vanto_i8_i32_gemm_tn_instrics_kernel);
VANTO_I8_KERNEL_OVERWRITE(vanto_i8_i32_gemm_tn_assmble_kernel);
VANTO_I8_KERNEL_OVERWRITE(vanto_i8_i32_gemm_tn_cache_kernel);
VANTO_I8_KERNEL(vanto_i8_i32_gemm_tt_instrics_kernel);
VANTO_I8_KERNEL(vanto_i8_i32_gemm_tt_assmble_kernel);
// Transposes A into a temporary and multiplies through vanto_i8_i32_gemm_nt_neon.
VANTO_I8_KERNEL(vanto_i8_i32_gemm_tt_kernel);

#undef VANTO_I8_KERNEL
#undef VANTO_I8_KERNEL_OVERWRITE

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VANTO_BLAS_VANTO_BLAS_QUANTI_H_
