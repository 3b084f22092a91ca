// Internals of the single-precision GEMM: the blocked routines, the packing
// routines and the micro-kernel.
//
// Packed panel format. A block of R lanes (rows of op(A), or columns of
// op(B)) over L depth steps is stored as R / 4 groups of 4 lanes, then a group
// of 2 lanes if R has bit 1 set, then a group of 1 lane if R is odd. A group
// of w lanes takes w * L consecutive floats: for each depth step in order, its
// w lane values, lowest lane first. The block takes exactly R * L floats.
#ifndef VANTO_BLAS_VANTO_BLAS_SGEMM_H_
#define VANTO_BLAS_VANTO_BLAS_SGEMM_H_

#include <cstdint>

namespace vanto_blas {

// A column-major problem c (m x n, column j at c + j * ldc) +=
// alpha * op(a) (m x k) * op(b) (k x n). Untransposed, a(i, l) is
// a[i + l * lda]; transposed, a[l + i * lda]; likewise b(l, j).
struct sgemm_args_t {
  const float* a;
  const float* b;
  float* c;
  float alpha;
  float beta;
  std::int32_t m, n, k, lda, ldb, ldc;
};

// The work buffer: the packed block of op(a) in its first 32768 floats, the
// packed panels of op(b) after it.
constexpr std::int64_t kPackedAFloats = 32768;

// Blocked routines: scale c by beta, then accumulate the product block by
// block. The suffix letters tell whether a, then b, is transposed.
int vanto_sgemm_nn(const sgemm_args_t* args, float* packed_a, float* packed_b);
int vanto_sgemm_tn(const sgemm_args_t* args, float* packed_a, float* packed_b);
int vanto_sgemm_nt(const sgemm_args_t* args, float* packed_a, float* packed_b);
int vanto_sgemm_tt(const sgemm_args_t* args, float* packed_a, float* packed_b);

// Scales the m x n column-major matrix c by beta; beta == 0 (either sign)
// writes +0 whatever c held.
int vanto_sgemm_beta(std::int64_t m, std::int64_t n, float* c, std::int64_t ldc, float beta);

// Pack n lanes over m depth steps into `out`. oncopy4 reads lane j at step i
// from a[i + j * lda], otcopy4 from a[j + i * lda].
int vanto_sgemm_oncopy4(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda,
                        float* out);
int vanto_sgemm_otcopy4(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda,
                        float* out);

// c (m x n piece, column-major) += alpha * (packed A: m lanes over k steps) *
// (packed B: n lanes over k steps). Each element's products accumulate in
// increasing depth order by fused multiply-add; inside the 16 x 4 blocks
// (and only when k >= 2) the first product is a plain rounded multiply,
// everywhere else it is added to +0. Then c += alpha * sum, fused.
// vanto_sgemm_kernel_aarch64 runs the vector kernel when the CPU fuses
// vector multiply-adds, else the scalar kernel; both give the same bits.
int vanto_sgemm_kernel_aarch64(std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                               const float* packed_a, const float* packed_b, float* c,
                               std::int64_t ldc);
int vanto_sgemm_kernel_neon(std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                            const float* packed_a, const float* packed_b, float* c,
                            std::int64_t ldc);
int vanto_sgemm_kernel_scalar(std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                              const float* packed_a, const float* packed_b, float* c,
                              std::int64_t ldc);

// True when the vector kernels may run: always on ARM; on x86 when the CPU
// has FMA (the kernels are compiled for it). Decided once.
bool HasVectorFma();

}  // namespace vanto_blas

#endif  // VANTO_BLAS_VANTO_BLAS_SGEMM_H_
