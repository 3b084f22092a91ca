// libvanto_blas: the runtime's own single-precision BLAS.
//
// The CBLAS entry points keep their standard names and C linkage so that any
// CBLAS user can call them, but code inside the runtime calls the
// `vanto_f32_` drivers: a process may hold another library exporting the
// same `cblas_` names, and the runtime must always reach its own.
//
// Every routine checks its arguments with fatal checks: misuse (an order or
// transpose code out of range, a null output, a leading dimension other than
// the natural row width, a vector stride other than 1) aborts the process
// with a "Check failed: ..." report. Nothing returns an error code.
//
// The argument codes below are this library's own; never include a system
// <cblas.h> next to this header.
#ifndef VANTO_BLAS_VANTO_BLAS_H_
#define VANTO_BLAS_VANTO_BLAS_H_

extern "C" {

// Storage order of the matrices of a call.
enum CBLAS_ORDER : int { CblasRowMajor = 101, CblasColMajor = 102 };

// Whether an operand enters the product as stored (111) or transposed (112).
// No other code is accepted.
enum CBLAS_TRANSPOSE : int { CblasNoTrans = 111, CblasTrans = 112 };

// ---- Level 3 and 2, single precision -------------------------------------

// C := alpha * op(A) * op(B) + beta * C, with op(A) M x K, op(B) K x N and
// C M x N. Every leading dimension must be the natural row (row-major) or
// column (column-major) width. beta == 0 overwrites C (NaN in C does not
// survive); beta == 1 leaves C unscaled; alpha == 0 or K == 0 does not read
// A or B. Negative sizes give an empty product after the beta scaling.
void vanto_f32_sgemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M,
                     int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
                     float beta, float* C, int ldc);

// y := alpha * op(A) * x + beta * y. M and N are the dimensions of op(A),
// whatever the transpose code: y has M elements and x has N; with TransA
// 112 the stored A is N x M. Strides must be 1.
void vanto_f32_sgemv(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, float alpha,
                     const float* A, int lda, const float* X, int incX, float beta, float* Y,
                     int incY);

// Products with a packed operand. A matrix used in many products (constant
// weights) is packed once into the layout the GEMM micro-kernel reads and
// then passed packed instead of being packed again on every call. The packed
// form of op(A) (M x K) takes M * K floats, that of op(B) (K x N) K * N; it
// depends on the operand's values and on K only, not on the order or
// transpose code it was read with, nor on the other operand. A product with
// a packed operand gives the same bits as vanto_f32_sgemm on the unpacked
// one. The pack routines check Order, the transpose code and the leading
// dimension as vanto_f32_sgemm does; the products check the unpacked
// operand and C the same way. Nothing is written when M, N or K is not
// positive (the products still scale C by beta).
void vanto_f32_sgemm_pack_a(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int K, const float* A,
                            int lda, float* Packed);
void vanto_f32_sgemm_pack_b(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransB, int N, int K, const float* B,
                            int ldb, float* Packed);
// C := alpha * op(A) * op(B) + beta * C with op(A), respectively op(B),
// given packed.
void vanto_f32_sgemm_packed_a(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransB, int M, int N, int K,
                              float alpha, const float* PackedA, const float* B, int ldb,
                              float beta, float* C, int ldc);
void vanto_f32_sgemm_packed_b(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, int K,
                              float alpha, const float* A, int lda, const float* PackedB,
                              float beta, float* C, int ldc);

// A := alpha * x * y^T + A (A is M x N), computed by the GEMM driver as the
// product of an M x 1 and a 1 x N matrix. Strides must be 1 and lda the
// natural width of A.
void vanto_f32_sger(CBLAS_ORDER Order, int M, int N, float alpha, const float* X, int incX,
                    const float* Y, int incY, float* A, int lda);

// Unblocked reference forms of the two products, with the same checks.
// They have no special case for beta: beta == 0 keeps a NaN of C or Y.
// The GEMV form accepts row-major order only.
void vanto_sgemm_inhouse(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M,
                         int N, int K, float alpha, const float* A, int lda, const float* B,
                         int ldb, float beta, float* C, int ldc);
void vanto_sgemv_inhouse(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, float alpha,
                         const float* A, int lda, const float* X, int incX, float beta, float* Y,
                         int incY);

// ---- CBLAS entry points ---------------------------------------------------

// Forward unchanged to vanto_f32_sgemm / vanto_f32_sgemv / vanto_f32_sger.
void cblas_sgemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                 int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta,
                 float* C, int ldc);
void cblas_sgemv(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, float alpha,
                 const float* A, int lda, const float* X, int incX, float beta, float* Y, int incY);
void cblas_sger(CBLAS_ORDER Order, int M, int N, float alpha, const float* X, int incX,
                const float* Y, int incY, float* A, int lda);

// Level 1, single precision; strides must be 1.
float cblas_sasum(int N, const float* X, int incX);
void cblas_saxpy(int N, float alpha, const float* X, int incX, float* Y, int incY);
void cblas_sscal(int N, float alpha, float* X, int incX);
void cblas_saxpby(int N, float alpha, const float* X, int incX, float beta, float* Y, int incY);
float cblas_sdot(int N, const float* X, int incX, const float* Y, int incY);

// Double precision: unblocked forms with the checks of the reference
// routines above (cblas_dgemv accepts row-major order only).
void cblas_dgemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                 int K, double alpha, const double* A, int lda, const double* B, int ldb,
                 double beta, double* C, int ldc);
void cblas_dgemv(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N, double alpha,
                 const double* A, int lda, const double* X, int incX, double beta, double* Y,
                 int incY);
void cblas_dscal(int N, double alpha, double* X, int incX);
void cblas_dger(CBLAS_ORDER Order, int M, int N, double alpha, const double* X, int incX,
                const double* Y, int incY, double* A, int lda);
double cblas_ddot(int N, const double* X, int incX, const double* Y, int incY);

// ---- Work buffers ---------------------------------------------------------

// A process-wide pool of four 16 MiB scratch buffers. Take returns a buffer
// of at least 16 MiB, or null (after a message on standard output) when all
// four are held; the argument is not used. A buffer is created on its
// slot's first take and reused afterwards. Returning a pointer that is not a
// held pool buffer prints a message and changes nothing.
void* vanto_blas_memory_alloc(int unused);
void vanto_blas_memory_free(void* buffer);

}  // extern "C"

#endif  // VANTO_BLAS_VANTO_BLAS_H_
