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

// The depth of the next depth block with `rest` depth steps left: 240 while
// two blocks or more remain, then the rest in two nearly equal parts (the
// first rounded up to a multiple of 4).
std::int64_t vanto_sgemm_depth_block(std::int64_t rest);

// Packs a whole operand of `lanes` lanes over k depth steps for products
// that take it packed: for each depth block [l0, l0 + nl) in turn, the
// packed panel format of all lanes over those nl steps, at float l0 * lanes.
// The rows of a row block starting at lane i0 (a multiple of 4) then lie at
// l0 * lanes + i0 * nl, exactly as the blocked routines would pack them.
// Lane j at step l is x[j + l * ldx] when `lanes_contiguous`, else
// x[l + j * ldx]. lanes * k floats.
void vanto_sgemm_pack_operand(std::int64_t lanes, std::int64_t k, const float* x, std::int64_t ldx,
                              bool lanes_contiguous, float* packed);

// Pack n lanes over m depth steps into `out`. oncopy4 reads lane j at step i
// from a[i + j * lda], otcopy4 from a[j + i * lda].
int vanto_sgemm_oncopy4(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda,
                        float* out);
int vanto_sgemm_otcopy4(std::int64_t m, std::int64_t n, const float* a, std::int64_t lda,
                        float* out);

// c (m x n piece, column-major) += alpha * (packed A: m lanes over k steps) *
// (packed B: n lanes over k steps). The blocks of 4 rows or more by 4
// columns (16 x 4, 8 x 4, 4 x 4) accumulate each element in increasing depth
// order by fused multiply-add; inside the 16 x 4 blocks (and only when
// k >= 2) the first product is a plain rounded multiply, in the others it is
// added to +0. The narrow blocks (fewer than 4 rows or 4 columns: the last
// m mod 4 rows and the last n mod 4 columns) keep four independent partial
// sums per element, depth step l adding into sum l mod 4 by fused
// multiply-add from +0, and take sum = (s0 + s1) + (s2 + s3). Then
// c += alpha * sum, fused.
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
