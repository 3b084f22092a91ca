/*
 * Thin wrappers that map the operators' dense row-major matrices onto the runtime's BLAS drivers,
 * plus plain vector and plane loops. The float product first tries the matrix-vector route through
 * RunAsGemv. The packed product falls back to the plain product, or to that route, before it reads
 * any packed data. The axpy and fill loops peel scalar elements until y is 16-byte aligned, run
 * four lanes at a time, then finish the tail one element at a time. The border routines copy NCHW
 * planes row by row with memcpy.
 */
#include "util/math_functions.h"

#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <cstring>

#include "vanto_blas/vanto_blas_quanti.h"
#include "vrt/arm_semantics.h"
#include "vrt/neon.h"

namespace vanto {
namespace dnn {
namespace math {

namespace {

// Leading dimensions of gap-free row-major operands.
int LdA(CBLAS_TRANSPOSE trans_a, int M, int K) { return trans_a == CblasNoTrans ? K : M; }
// B is stored K x N untransposed and N x K transposed, so its row length is N or K.
int LdB(CBLAS_TRANSPOSE trans_b, int N, int K) { return trans_b == CblasNoTrans ? N : K; }

// Only the low four address bits matter: the pointer is 16-byte aligned when all four are zero.
bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

// Four fused y = alpha * x + y. On ARM this is one vector FMA; SIMDe fuses
// vfmaq_f32 only when the file is compiled for FMA, so other hosts use the
// scalar fused form, element by element with the same result.
inline void Axpy4(float alpha, const float* x, float* y) {
#if defined(__aarch64__) || defined(__FMA__)
  vst1q_f32(y, vfmaq_f32(vld1q_f32(y), vld1q_f32(x), vdupq_n_f32(alpha)));
#else
  for (int k = 0; k < 4; ++k) y[k] = std::fma(alpha, x[k], y[k]);
#endif
}

}  // namespace

// Negative extents are never routed; K may be 0, but the single-row or single-column side needs
// its other extent at least 1, so M 1 with N 0 is not routed.
bool vanto_cpu_gemm_runs_as_gemv(int M, int N, int K) {
  return K >= 0 && ((M == 1 && N >= 1) || (N == 1 && M >= 1));
}

namespace {

// A product with one row or one column is a matrix-vector product: the
// vector operand is contiguous whether it is transposed or not. False when
// the product is not one.
bool RunAsGemv(CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N, int K, float alpha,
               const float* A, const float* B, float beta, float* C) {
  if (!vanto_cpu_gemm_runs_as_gemv(M, N, K)) return false;
  // With one row, C is the N-vector a times op(B), computed as op(B) transposed times a; flipping
  // the transpose code lets the driver read the same stored B.
  if (M == 1) {
    // C^T = op(B)^T a; op(B)^T is stored transposed when B is not.
    vanto_f32_sgemv(CblasRowMajor, TransB == CblasNoTrans ? CblasTrans : CblasNoTrans, N, K, alpha,
                    B, LdB(TransB, N, K), A, 1, beta, C, 1);
  } else {
    // With one column, C is op(A) times the K-vector B, so op(A) keeps A's own transpose code and
    // row length.
    vanto_f32_sgemv(CblasRowMajor, TransA, M, K, alpha, A, LdA(TransA, M, K), B, 1, beta, C, 1);
  }
  return true;
}

}  // namespace

template <>
void vanto_cpu_gemm<float, float>(CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                                  int K, float alpha, const float* A, const float* B, float beta,
                                  float* C) {
  // The matrix-vector route returns early, so the sgemm call below only sees shapes that RunAsGemv
  // does not take.
  if (RunAsGemv(TransA, TransB, M, N, K, alpha, A, B, beta, C)) return;
  // C is gap-free M x N, so its row length is always N.
  vanto_f32_sgemm(CblasRowMajor, TransA, TransB, M, N, K, alpha, A, LdA(TransA, M, K), B,
                  LdB(TransB, N, K), beta, C, N);
}

void vanto_cpu_gemm_pack(GemmOperand operand, CBLAS_TRANSPOSE trans, int lanes, int K,
                         const float* X, float* packed) {
  // lanes stands for M when packing A and for N when packing B, so the same row-length rules
  // apply.
  if (operand == GemmOperand::kA) {
    vanto_f32_sgemm_pack_a(CblasRowMajor, trans, lanes, K, X, LdA(trans, lanes, K), packed);
  } else {
    vanto_f32_sgemm_pack_b(CblasRowMajor, trans, lanes, K, X, LdB(trans, lanes, K), packed);
  }
}

void vanto_cpu_gemm_packed(GemmOperand operand, const float* packed, CBLAS_TRANSPOSE TransA,
                           CBLAS_TRANSPOSE TransB, int M, int N, int K, float alpha, const float* A,
                           const float* B, float beta, float* C) {
  // Without packed data this is exactly the unpacked product, including its matrix-vector route.
  if (packed == nullptr) {
    vanto_cpu_gemm<float>(TransA, TransB, M, N, K, alpha, A, B, beta, C);
    return;
  }
  // Routing before the packed drivers gives a one-row or one-column product the same path whether
  // or not it is packed; that path reads A and B, never packed.
  if (RunAsGemv(TransA, TransB, M, N, K, alpha, A, B, beta, C)) return;
  // Only the unpacked operand is passed with a leading dimension; the packed one carries the
  // layout vanto_cpu_gemm_pack gave it.
  if (operand == GemmOperand::kA) {
    vanto_f32_sgemm_packed_a(CblasRowMajor, TransB, M, N, K, alpha, packed, B, LdB(TransB, N, K),
                             beta, C, N);
  } else {
    vanto_f32_sgemm_packed_b(CblasRowMajor, TransA, M, N, K, alpha, A, LdA(TransA, M, K), packed,
                             beta, C, N);
  }
}

template <>
void vanto_cpu_gemm<signed char, int>(CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB, int M, int N,
                                      int K, signed char alpha, const signed char* A,
                                      const signed char* B, signed char beta, int* C) {
  // There is no matrix-vector route here: every int8 shape goes to the int8 driver.
  vanto_i8_i32_gemm(CblasRowMajor, TransA, TransB, M, N, K, alpha, A, LdA(TransA, M, K), B,
                    LdB(TransB, N, K), beta, C, N);
}

template <>
void vanto_cpu_gemv<float>(CBLAS_TRANSPOSE TransA, int M, int N, float alpha, const float* A,
                           const float* x, float beta, float* y) {
  // M and N are op(A)'s dimensions; the stored A is N x M when transposed.
  vanto_f32_sgemv(CblasRowMajor, TransA, M, N, alpha, A, TransA == CblasNoTrans ? N : M, x, 1, beta,
                  y, 1);
}

template <>
void vanto_cpu_axpy<float>(unsigned int n, float alpha, const float* x, float* y) {
  size_t i = 0;
  // Head: scalar fused steps until y + i is 16-byte aligned, at most three for a float buffer; the
  // loop also stops at n.
  for (; i < n && !Aligned16(y + i); ++i) y[i] = std::fma(alpha, x[i], y[i]);
  // Body: groups of four, where the test i + 4 <= n keeps every group inside n.
  for (; i + 4 <= n; i += 4) Axpy4(alpha, x + i, y + i);
  // Tail: the remaining zero to three elements, using the same std::fma so that every element gets
  // exactly one rounding.
  for (; i < n; ++i) y[i] = std::fma(alpha, x[i], y[i]);
}

template <>
void vanto_set<float>(int n, float value, float* y) {
  if (n <= 0) return;
  if (value == 0.0f) {  // -0.0 too: the bytes are cleared
    std::memset(y, 0, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  size_t i = 0;
  const size_t count = static_cast<size_t>(n);
  // This uses the same head, four-lane body and tail split as vanto_cpu_axpy; for example, n 9
  // starting 4 bytes past alignment writes 3 scalars, one vector of 4, then 2 scalars.
  for (; i < count && !Aligned16(y + i); ++i) y[i] = value;
  const float32x4_t v = vdupq_n_f32(value);
  for (; i + 4 <= count; i += 4) vst1q_f32(y + i, v);
  for (; i < count; ++i) y[i] = value;
}

template <>
void vanto_set<signed char>(int n, signed char value, signed char* y) {
  // An element is one byte, so a single memset of n bytes fills the buffer; a negative value goes
  // through unsigned char, for example -3 becomes 0xFD.
  if (n > 0) std::memset(y, static_cast<unsigned char>(value), static_cast<size_t>(n));
}

template <typename T>
void vanto_copy(unsigned int n, const T* x, T* y) {
  // Returning when x == y keeps memcpy away from fully overlapping buffers; with n 0 no pointer is
  // touched.
  if (x == y || n == 0) return;
  std::memcpy(y, x, static_cast<size_t>(n) * sizeof(T));
}
template void vanto_copy<float>(unsigned int, const float*, float*);
template void vanto_copy<signed char>(unsigned int, const signed char*, signed char*);

template <>
void vanto_cpu_mpx<int, int>(int rows, int cols, int* y, const int* x) {
  for (int r = 0; r < rows; ++r) {
    // The ptrdiff_t cast keeps r * cols from being computed in int.
    int* row = y + static_cast<ptrdiff_t>(r) * cols;
    // Each sum wraps around on overflow, as the tests check with INT_MAX + 1 giving INT_MIN.
    for (int j = 0; j < cols; ++j) row[j] = vrt::WrapAdd(row[j], x[j]);
  }
}

namespace {

inline void StoreAxpb(float v, signed char* out) {
  *out = static_cast<signed char>(static_cast<uint32_t>(vrt::SaturatingCast<int32_t>(v)) & 0xFFu);
}
inline void StoreAxpb(float v, float* out) { *out = v; }

template <typename T, typename U>
void neon_axpb(int n, float a, float b, const T* x, U* y) {
  // Each element is one std::fma, so a * x + b rounds once; the int instance converts x to float
  // first, which rounds integers beyond 2^24.
  for (int i = 0; i < n; ++i) StoreAxpb(std::fma(a, static_cast<float>(x[i]), b), y + i);
}

}  // namespace

template <typename T, typename U>
void vanto_cpu_axpb(int n, float a, float b, const T* x, U* y) {
  // The plain and _kernel forms share this one loop.
  neon_axpb<T, U>(n, a, b, x, y);
}
template <typename T, typename U>
void vanto_cpu_axpb_kernel(int n, float a, float b, const T* x, U* y) {
  neon_axpb<T, U>(n, a, b, x, y);
}
template void vanto_cpu_axpb<float, signed char>(int, float, float, const float*, signed char*);
template void vanto_cpu_axpb_kernel<float, signed char>(int, float, float, const float*,
                                                        signed char*);
template void vanto_cpu_axpb<int, float>(int, float, float, const int*, float*);
template void vanto_cpu_axpb_kernel<int, float>(int, float, float, const int*, float*);

template <typename T>
void vanto_cpu_min_max_naive(int n, const T* x, T* min, T* max) {
  // The seeds are read first, so callers pass in the running extremes; with n 0 both cells keep
  // their values.
  T lo = *min;
  T hi = *max;
  for (int i = 0; i < n; ++i) {
    // A NaN element fails both comparisons, so it never replaces lo or hi.
    if (x[i] < lo) lo = x[i];
    if (x[i] > hi) hi = x[i];
  }
  *min = lo;
  *max = hi;
}
template <typename T>
void vanto_cpu_min_max_kernel(int n, const T* x, T* min, T* max) {
  vanto_cpu_min_max_naive(n, x, min, max);
}
template <typename T>
void vanto_cpu_min_max(int n, const T* x, T* min, T* max) {
  vanto_cpu_min_max_naive(n, x, min, max);
}
template void vanto_cpu_min_max_naive<float>(int, const float*, float*, float*);
template void vanto_cpu_min_max_kernel<float>(int, const float*, float*, float*);
template void vanto_cpu_min_max<float>(int, const float*, float*, float*);

template <typename T>
void copy_make_border_nchw(const T* src, T* dst, int H, int W, int top, int bottom, int left,
                           int right, int C, T value) {
  // An empty plane or a negative border returns without writing dst.
  if (H <= 0 || W <= 0 || C <= 0 || top < 0 || bottom < 0 || left < 0 || right < 0) return;
  const size_t w = static_cast<size_t>(W);
  // With no border the layouts are identical, so one memcpy copies all C planes.
  if (top + bottom == 0 && left + right == 0) {
    std::memcpy(dst, src, static_cast<size_t>(C) * static_cast<size_t>(H) * w * sizeof(T));
    return;
  }
  const size_t out_w = w + static_cast<size_t>(left) + static_cast<size_t>(right);
  const size_t out_h =
      static_cast<size_t>(H) + static_cast<size_t>(top) + static_cast<size_t>(bottom);
  for (int c = 0; c < C; ++c) {
    T* plane = dst + static_cast<size_t>(c) * out_h * out_w;
    const T* in = src + static_cast<size_t>(c) * static_cast<size_t>(H) * w;
    for (size_t r = 0; r < out_h; ++r) {
      T* row = plane + r * out_w;
      // Output rows top to top + H - 1 hold source rows; for example, H 2 with top 1 takes output
      // rows 1 and 2 from source rows 0 and 1, and row 0 is all value.
      const bool inside = r >= static_cast<size_t>(top) && r < static_cast<size_t>(top) + H;
      if (!inside) {
        for (size_t j = 0; j < out_w; ++j) row[j] = value;
        continue;
      }
      for (int j = 0; j < left; ++j) row[j] = value;
      // Source row r - top lands right after the left border of this output row.
      std::memcpy(row + left, in + (r - top) * w, w * sizeof(T));
      for (size_t j = left + w; j < out_w; ++j) row[j] = value;
    }
  }
}
template void copy_make_border_nchw<float>(const float*, float*, int, int, int, int, int, int, int,
                                           float);

template <typename T>
void copy_cut_border_nchw(const T* src, T* dst, int H, int W, int top, int bottom, int left,
                          int right, int C) {
  // The output extents are computed first; a border as wide as the plane makes them zero or
  // negative, and the function returns without writing.
  const int out_h = H - top - bottom;
  const int out_w = W - left - right;
  if (out_h <= 0 || out_w <= 0 || C <= 0 || top < 0 || bottom < 0 || left < 0 || right < 0) {
    return;
  }
  for (int c = 0; c < C; ++c) {
    // The input plane keeps the full H x W stride; each output row is read top rows down and left
    // columns in.
    const T* in = src + static_cast<size_t>(c) * H * W;
    T* plane = dst + static_cast<size_t>(c) * out_h * out_w;
    for (int r = 0; r < out_h; ++r) {
      std::memcpy(plane + static_cast<size_t>(r) * out_w,
                  in + static_cast<size_t>(r + top) * W + left,
                  static_cast<size_t>(out_w) * sizeof(T));
    }
  }
}
template void copy_cut_border_nchw<float>(const float*, float*, int, int, int, int, int, int, int);

}  // namespace math
}  // namespace dnn
}  // namespace vanto
