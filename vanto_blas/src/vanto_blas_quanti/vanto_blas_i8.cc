// Checked int8 entries (GEMM, dot, rank-1 update, the scaled int8 product)
// and the int8 and uint8 reference kernels.
#include <cmath>
#include <cstdint>

#include "gemm_entry.h"
#include "i8_blocking.h"
#include "reference_gemm.h"
#include "vanto_blas/vanto_blas_quanti.h"
#include "vantolog/checks.h"
#include "vrt/arm_semantics.h"

namespace {

using I8Entry = void (*)(int, int, int, int8_t, const int8_t*, const int8_t*, int8_t, int32_t*);

// Kept in nn, nt, tn, tt order, the order the tests use to index the _neon kernels by 2 × transA +
// transB. DispatchGemm receives no leading dimensions.
constexpr I8Entry func_gemm_i8_i32[4] = {
    vanto_i8_i32_gemm_nn_aarch64,
    vanto_i8_i32_gemm_nt_aarch64,
    vanto_i8_i32_gemm_tn_aarch64,
    vanto_i8_i32_gemm_tt_aarch64,
};

}  // namespace

extern "C" {

void vanto_i8_i32_gemm(int Order, int TransA, int TransB, int M, int N, int K, int8_t alpha,
                       const int8_t* A, int lda, const int8_t* B, int ldb, int8_t beta,
                       int32_t* C, int ldc) {
  // The checks report this local copy. The death tests expect "a == 1" with the int8 value printed
  // as a raw character.
  const int8_t a = alpha;
  VANTO_QUANTI_CHECK_GEMM_ARGUMENTS();
  vanto_blas_quanti::DispatchGemm(func_gemm_i8_i32, Order, TransA, TransB, M, N, K, alpha, A, B,
                                  beta, C);
}

int32_t vanto_i8_i32_dot(int N, const int8_t* X, int incx, const int8_t* Y, int incy) {
  VANTO_CHECK_EQ(incx, 1);
  VANTO_CHECK_EQ(incy, 1);
  uint32_t sum = 0;
  // Each int8 product widens to int and lies in [-16256, 16384]. Summing in uint32 wraps modulo
  // 2^32, so 131073 products of 16384 give 2^31 + 16384, returned as INT32_MIN + 16384. When N <=
  // 0 nothing is read and 0 is returned.
  for (int64_t i = 0; i < N; ++i) sum += static_cast<uint32_t>(X[i] * Y[i]);
  return static_cast<int32_t>(sum);
}

void vanto_i8_i32_ger(int Order, int M, int N, int8_t alpha, const int8_t* X, int incx,
                      const int8_t* Y, int incy, int32_t* A, int lda) {
  VANTO_CHECK_EQ(incx, 1);
  VANTO_CHECK_EQ(incy, 1);
  // X is M x 1 and Y is 1 x N, at their natural leading dimensions.
  const bool column_major = Order == 102;
  // The rank-1 update is a K = 1 product with beta 1. Row-major uses lda 1 and ldb N; column-major
  // uses lda M and ldb 1. A's leading dimension goes in as ldc, so a mismatch fails the ldc check.
  vanto_i8_i32_gemm(Order, 111, 111, M, N, 1, alpha, X, column_major ? M : 1, Y,
                    column_major ? 1 : N, 1, A, lda);
}

void vanto_i8_i8_gemm_shift(int Order, int TransA, int TransB, int M, int N, int K,
                            int8_t alpha, int8_t alpha_shift, const int8_t* A, int8_t a_shift,
                            int lda, const int8_t* B, int8_t b_shift, int ldb, int8_t beta,
                            int8_t beta_shift, int8_t* C, int8_t c_shift,
                            bool output_shift_flag, const int8_t* output_shift, int ldc) {
  // Local copies name the failure messages: "a == 1", and "output_shift_given == 1" with the flag
  // printed as 0 or 1.
  const int8_t a = alpha;
  const int output_shift_given = output_shift_flag;
  VANTO_CHECK_EQ(a, 1);
  VANTO_CHECK(C);
  // Only row-major order with A untransposed is accepted. B may be transposed, which changes the
  // required ldb from N to K.
  VANTO_CHECK_EQ(Order, 101);
  VANTO_CHECK_EQ(TransA, 111);
  VANTO_CHECK(TransB == 111 || TransB == 112);
  VANTO_CHECK_EQ(lda, K);
  if (TransB == 111) {
    VANTO_CHECK_EQ(ldb, N);
  } else {
    VANTO_CHECK_EQ(ldb, K);
  }
  VANTO_CHECK_EQ(ldc, N);
  VANTO_CHECK_EQ(output_shift_given, 1);
  vanto_i8_i8_gemm_shift_inhouse(Order, TransA, TransB, M, N, K, alpha, alpha_shift, A, a_shift,
                                 lda, B, b_shift, ldb, beta, beta_shift, C, c_shift,
                                 *output_shift, ldc);
}

void vanto_i8_i8_gemm_shift_inhouse(int Order, int TransA, int TransB, int M, int N, int K,
                                    int8_t alpha, int8_t alpha_shift, const int8_t* A,
                                    int8_t a_shift, int lda, const int8_t* B, int8_t b_shift,
                                    int ldb, int8_t beta, int8_t beta_shift, int8_t* C,
                                    int8_t c_shift, int8_t output_shift, int ldc) {
  if (M <= 0 || N <= 0) return;
  const int64_t count = int64_t{M} * N;
  // A null temporary ends in the product's "Check failed: C".
  auto* product = static_cast<int32_t*>(
      vanto_blas_quanti::QuantiCalloc(static_cast<std::size_t>(count), sizeof(int32_t)));
  // The exact int32 product P (alpha 1, beta 0) goes through the checked entry, so the shift
  // product is subject to the same argument checks.
  vanto_i8_i32_gemm(Order, TransA, TransB, M, N, K, 1, A, lda, B, ldb, 0, product, ldc);
  const float sa = static_cast<float>(alpha) * std::exp2(static_cast<float>(alpha_shift));
  const float sb = static_cast<float>(beta) * std::exp2(static_cast<float>(beta_shift));
  // The int8 shifts promote to int before the addition, so 127 + 127 = 254 does not wrap.
  // exp2(254) is beyond float range and becomes infinity.
  const float sp = std::exp2(static_cast<float>(a_shift + b_shift));
  const float sc = std::exp2(static_cast<float>(c_shift));
  const float so = std::exp2(static_cast<float>(-output_shift));
  for (int64_t n = 0; n < count; ++n) {
    const float t = (static_cast<float>(C[n]) * sc) * sb;
    const float u = static_cast<float>(product[n]) * sp;
    // The result is r = (alpha.2^alpha_shift . P.2^(a_shift+b_shift) + beta.2^beta_shift .
    // C.2^c_shift) . 2^-output_shift. For example, P 5, C 10, beta 1, c_shift 1 and output_shift 1
    // give (5 + 20) × 0.5 = 12.5, stored as 12.
    const float r = std::fma(sa, u, t) * so;
    // Truncates toward zero, saturates at the int8 limits; NaN stores 0.
    C[n] = vrt::SaturatingCast<int8_t>(r);
  }
  vanto_blas_quanti::QuantiFree(product);
}

// Wraps ReferenceGemm as an extern "C" function whose int8 alpha and beta widen to int32 on the
// call.
#define VANTO_I8_DEFINE_REFERENCE(name, T, kTransA, kTransB)                               \
  void name(int M, int N, int K, int8_t alpha, const T* A, const T* B, int8_t beta,        \
            int32_t* C) {                                                                   \
    vanto_blas_quanti::ReferenceGemm<kTransA, kTransB>(M, N, K, alpha, A, B, beta, C);     \
  }
// There are four transpose variants each for int8 and uint8 operands. uint8 operands read as 0 to
// 255, because ReferenceGemm converts through int32.
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_i8_i32_nn_c, int8_t, false, false)
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_i8_i32_nt_c, int8_t, false, true)
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_i8_i32_tn_c, int8_t, true, false)
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_i8_i32_tt_c, int8_t, true, true)
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_u8_i32_nn_c, uint8_t, false, false)
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_u8_i32_nt_c, uint8_t, false, true)
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_u8_i32_tn_c, uint8_t, true, false)
VANTO_I8_DEFINE_REFERENCE(seq_matrix_mul_u8_i32_tt_c, uint8_t, true, true)
#undef VANTO_I8_DEFINE_REFERENCE

}  // extern "C"
