// CPU math helpers of the neural-network operators.
//
// Matrices are dense row-major blocks without gaps: an R x C matrix is R*C
// consecutive elements, row r at element r*C. A transposed operand is stored
// as the matrix whose transpose is the operand. The matrix routines derive
// every leading dimension themselves and call the runtime's own BLAS drivers
// (vanto_f32_sgemm / vanto_f32_sgemv / vanto_i8_i32_gemm), never a `cblas_`
// name that another library in the process could also export.
//
// Nothing here allocates, logs or reports a failure; every routine is
// stateless and may run on any number of threads at once.
#ifndef SRC_UTIL_MATH_FUNCTIONS_H_
#define SRC_UTIL_MATH_FUNCTIONS_H_

#include <stdint.h>

#include "vanto_blas/vanto_blas.h"

namespace vanto {
namespace dnn {
namespace math {

// C = alpha * op(A) * op(B) + beta * C with op(A) M x K, op(B) K x N and C
// M x N. beta 0 overwrites C (NaN in C never reaches the result); alpha 0 or
// K 0 leaves C = beta * C. Instances: <float> and <signed char, int> (int8
// operands, int32 C; the int8 product accepts alpha 1 only). A float product
// with M = 1 or N = 1 runs as the matrix-vector product (vanto_cpu_gemv):
// the same result but for the order of its sums.
template <typename T, typename R = T>
void vanto_cpu_gemm(CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N, int K, T alpha,
                    const T* A, const T* B, T beta, R* C);

// True when vanto_cpu_gemm<float> runs an M x N product of depth K as the
// matrix-vector product: M = 1 or N = 1 (with the other extents valid).
bool vanto_cpu_gemm_runs_as_gemv(int M, int N, int K);

// Which operand of C = op(A) * op(B) a packed matrix stands for.
enum class GemmOperand { kA, kB };

// Packs op(A) (M x K, `lanes` = M) or op(B) (K x N, lanes = N), stored as
// vanto_cpu_gemm reads it with transpose code `trans`, into lanes * K floats
// for vanto_cpu_gemm_packed (the BLAS's packed form of the operand).
void vanto_cpu_gemm_pack(GemmOperand operand, CBLAS_TRANSPOSE trans, int lanes, int K,
                         const float* X, float* packed);

// vanto_cpu_gemm<float> with op(A) or op(B) (`operand`) also given packed by
// vanto_cpu_gemm_pack: the same bits, without packing that operand again. A
// product that runs as the matrix-vector product reads the unpacked
// operands only; a null `packed` runs vanto_cpu_gemm<float> as it is.
void vanto_cpu_gemm_packed(GemmOperand operand, const float* packed, CBLAS_TRANSPOSE TransA,
                           CBLAS_TRANSPOSE TransB, int M, int N, int K, float alpha, const float* A,
                           const float* B, float beta, float* C);

// y = alpha * op(A) * x + beta * y, where M and N are op(A)'s dimensions:
// y has M elements and x has N; with TransA 112 the stored A is N x M.
// Instance: <float>.
template <typename T>
void vanto_cpu_gemv(CBLAS_TRANSPOSE TransA, int M, int N, T alpha, const T* A, const T* x, T beta,
                    T* y);

// y[i] = fma(alpha, x[i], y[i]) for i < n: one rounding per element, the
// same bits whatever the alignment of the buffers. x may equal y.
// Instance: <float>.
template <typename T>
void vanto_cpu_axpy(unsigned int n, T alpha, const T* x, T* y);

// y[i] = value for i < n (n >= 0). A float value equal to zero, -0.0 too,
// clears the bytes, so -0.0 is stored as +0.0. Instances: <float>,
// <signed char>.
template <typename T>
void vanto_set(int n, T value, T* y);

// y[i] = x[i] for i < n; nothing when x == y (otherwise the buffers must not
// overlap). Instances: <float>, <signed char>.
template <typename T>
void vanto_copy(unsigned int n, const T* x, T* y);

// y[r * cols + j] += x[j] (wrapping) for r < rows, j < cols. Instance: <int, int>.
template <typename T, typename U>
void vanto_cpu_mpx(int rows, int cols, T* y, const U* x);

// y[i] = a * x[i] + b (fused). Instances: <float, signed char> (the result
// converted toward zero, saturating, to int32 and its low 8 bits stored) and
// <int, float> (x converted to float first). The _kernel forms are the same
// computation.
template <typename T, typename U>
void vanto_cpu_axpb(int n, float a, float b, const T* x, U* y);
template <typename T, typename U>
void vanto_cpu_axpb_kernel(int n, float a, float b, const T* x, U* y);

// Lowers *min and raises *max over x[0..n): the two cells are the seeds and
// receive the results. NaN elements change neither. Instance: <float>.
template <typename T>
void vanto_cpu_min_max(int n, const T* x, T* min, T* max);
template <typename T>
void vanto_cpu_min_max_kernel(int n, const T* x, T* min, T* max);
template <typename T>
void vanto_cpu_min_max_naive(int n, const T* x, T* min, T* max);

// Copies each of C planes of H x W into a plane of (H + top + bottom) x
// (W + left + right) whose border holds `value`. Instance: <float>.
template <typename T>
void copy_make_border_nchw(const T* src, T* dst, int H, int W, int top, int bottom, int left,
                           int right, int C, T value);
// Copies each of C planes of H x W without its border: planes of
// (H - top - bottom) x (W - left - right). Instance: <float>.
template <typename T>
void copy_cut_border_nchw(const T* src, T* dst, int H, int W, int top, int bottom, int left,
                          int right, int C);

// The instances the runtime provides.
template <>
void vanto_cpu_gemm<float, float>(CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                                  int K, float alpha, const float* A, const float* B, float beta,
                                  float* C);
template <>
void vanto_cpu_gemm<signed char, int>(CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                                      int K, signed char alpha, const signed char* A,
                                      const signed char* B, signed char beta, int* C);
template <>
void vanto_cpu_gemv<float>(CBLAS_TRANSPOSE TransA, int M, int N, float alpha, const float* A,
                           const float* x, float beta, float* y);
template <>
void vanto_cpu_axpy<float>(unsigned int n, float alpha, const float* x, float* y);
template <>
void vanto_set<float>(int n, float value, float* y);
template <>
void vanto_set<signed char>(int n, signed char value, signed char* y);
template <>
void vanto_cpu_mpx<int, int>(int rows, int cols, int* y, const int* x);
extern template void vanto_copy<float>(unsigned int, const float*, float*);
extern template void vanto_copy<signed char>(unsigned int, const signed char*, signed char*);
extern template void vanto_cpu_axpb<float, signed char>(int, float, float, const float*,
                                                        signed char*);
extern template void vanto_cpu_axpb_kernel<float, signed char>(int, float, float, const float*,
                                                               signed char*);
extern template void vanto_cpu_axpb<int, float>(int, float, float, const int*, float*);
extern template void vanto_cpu_axpb_kernel<int, float>(int, float, float, const int*, float*);
extern template void vanto_cpu_min_max_naive<float>(int, const float*, float*, float*);
extern template void vanto_cpu_min_max_kernel<float>(int, const float*, float*, float*);
extern template void vanto_cpu_min_max<float>(int, const float*, float*, float*);
extern template void copy_make_border_nchw<float>(const float*, float*, int, int, int, int, int,
                                                  int, int, float);
extern template void copy_cut_border_nchw<float>(const float*, float*, int, int, int, int, int, int,
                                                 int);

}  // namespace math
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_MATH_FUNCTIONS_H_
