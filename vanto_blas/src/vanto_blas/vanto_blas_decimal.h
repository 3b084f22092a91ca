// The reference GEMM kernels of the BLAS entry points.
#ifndef VANTO_BLAS_VANTO_BLAS_DECIMAL_H_
#define VANTO_BLAS_VANTO_BLAS_DECIMAL_H_

namespace vanto_blas {

// C (M x N, row width N) := alpha * op(A) * op(B) + beta * C, all row-major
// and packed; the suffix letters tell whether A, then B, is transposed.
using SgemmKernelF32 = void (*)(int M, int N, int K, float alpha, const float* A, const float* B,
                                float beta, float* C);
void seq_matrix_mul_f32_nn_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C);
void seq_matrix_mul_f32_nt_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C);
void seq_matrix_mul_f32_tn_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C);
void seq_matrix_mul_f32_tt_c(int M, int N, int K, float alpha, const float* A, const float* B,
                             float beta, float* C);

// Indexed by 2 * (first operand transposed) + (second operand transposed).
extern const SgemmKernelF32 func_sgemm_f32[4];

}  // namespace vanto_blas

#endif  // VANTO_BLAS_VANTO_BLAS_DECIMAL_H_
