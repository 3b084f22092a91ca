// The CBLAS entry points, the reference products, level-1 routines and the
// rank-1 updates.
#include "vanto_blas/vanto_blas_decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vanto_blas/blas_test_util.h"
#include "vanto_blas/vanto_blas.h"

namespace {

using blas_test::Random;
using blas_test::SameBits;

// Short names for the transpose codes used in the calls below.
constexpr CBLAS_TRANSPOSE kNo = CblasNoTrans, kT = CblasTrans;

// Row-major reference model: sum from +0 by fma in depth order, then
// alpha * sum + (beta * c rounded), fused.
template <typename T>
void Model(bool ta, bool tb, int M, int N, int K, T alpha, const T* A, const T* B, T beta, T* C) {
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      T sum = 0;
      for (int l = 0; l < K; ++l) {
        // A transposed is read as stored K x M (row width M), and B transposed as stored N x K.
        sum = std::fma(ta ? A[l * M + i] : A[i * K + l], tb ? B[j * K + l] : B[l * N + j], sum);
      }
      // beta * c is rounded on its own before the final fma, as in the reference; fusing it as
      // well would change the bits.
      const T scaled = beta * C[i * N + j];
      C[i * N + j] = std::fma(alpha, sum, scaled);
    }
  }
}

TEST(BlasReferenceGemm, EveryTransposeMatchesModelInBothOrders) {
  const int M = 7, N = 5, K = 9;
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      const auto A = Random<float>(M * K, 1), B = Random<float>(K * N, 2);
      auto C = Random<float>(M * N, 3);
      auto want = C;
      // The natural widths, so the argument checks pass.
      const int lda = ta ? M : K, ldb = tb ? K : N;
      vanto_sgemm_inhouse(CblasRowMajor, ta ? kT : kNo, tb ? kT : kNo, M, N, K, 0.5f, A.data(), lda,
                          B.data(), ldb, 0.25f, C.data(), N);
      Model(ta, tb, M, N, K, 0.5f, A.data(), B.data(), 0.25f, want.data());
      EXPECT_TRUE(SameBits(C, want)) << ta << tb;
      // Column-major: C^T (N x M) = op(B)^T op(A)^T over the same memory.
      auto col = Random<float>(M * N, 3);
      // M and N swap, the operands and their flags swap, and ldc N describes N x M column-major
      // storage, which is the same memory as row-major M x N, so the result must match bit for
      // bit.
      vanto_sgemm_inhouse(CblasColMajor, tb ? kT : kNo, ta ? kT : kNo, N, M, K, 0.5f, B.data(), ldb,
                          A.data(), lda, 0.25f, col.data(), N);
      EXPECT_TRUE(SameBits(col, want)) << ta << tb;
    }
  }
  // Index 1 is nt and index 2 is tn, matching 2 * ta + tb.
  EXPECT_EQ(vanto_blas::func_sgemm_f32[1], vanto_blas::seq_matrix_mul_f32_nt_c);
  EXPECT_EQ(vanto_blas::func_sgemm_f32[2], vanto_blas::seq_matrix_mul_f32_tn_c);
}

// There is no beta-zero case: 0 * NaN stays NaN, while C[3] = 3 * 0 + 4 * 1 = 4.
TEST(BlasReferenceGemm, BetaZeroKeepsNan) {
  const float A[4] = {1, 2, 3, 4}, B[4] = {1, 0, 0, 1};
  std::vector<float> C = {std::nanf(""), 0, 0, 0};
  vanto_sgemm_inhouse(CblasRowMajor, kNo, kNo, 2, 2, 2, 1.0f, A, 2, B, 2, 0.0f, C.data(), 2);
  EXPECT_TRUE(std::isnan(C[0]));
  EXPECT_EQ(C[3], 4.0f);
}

TEST(BlasReferenceGemv, RowMajorBothTransposes) {
  const int M = 4, N = 3;
  const auto A = Random<float>(M * N, 4), x = Random<float>(N, 5);
  for (bool trans : {false, true}) {
    auto y = Random<float>(M, 6);
    auto want = y;
    for (int i = 0; i < M; ++i) {
      float s = 0;
      for (int j = 0; j < N; ++j) s = std::fma(trans ? A[j * M + i] : A[i * N + j], x[j], s);
      const float scaled = 0.5f * want[i];
      want[i] = std::fma(2.0f, s, scaled);
    }
    // The transposed A is stored N x M, so lda is M.
    vanto_sgemv_inhouse(CblasRowMajor, trans ? kT : kNo, M, N, 2.0f, A.data(), trans ? M : N,
                        x.data(), 1, 0.5f, y.data(), 1);
    EXPECT_TRUE(SameBits(y, want)) << trans;
  }
}

TEST(BlasLevel1, ScalingMultipliesEvenByZero) {
  std::vector<float> y = {INFINITY, 1.0f};
  const std::vector<float> x = {1.0f, 2.0f};
  // y[0]: inf * 0 = NaN, and adding 1 keeps NaN; y[1]: 1 * 0 + 2 = 2.
  cblas_saxpby(2, 1.0f, x.data(), 1, 0.0f, y.data(), 1);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(y[1], 2.0f);
  std::vector<float> v = {std::nanf(""), INFINITY, -3.0f};
  cblas_sscal(3, 0.0f, v.data(), 1);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_TRUE(std::isnan(v[1]));
  EXPECT_TRUE(std::signbit(v[2]));  // -3 * +0 = -0
  std::vector<double> d = {2.0, INFINITY};
  cblas_dscal(2, 0.0, d.data(), 1);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_TRUE(std::isnan(d[1]));
}

TEST(BlasLevel1, SumsAndProductsFuseInOrder) {
  const float x[3] = {0.1f, -0.7f, 1e8f}, y[3] = {0.3f, 0.9f, 1e-8f};
  float want = 0.0f;
  for (int i = 0; i < 3; ++i) want = std::fma(x[i], y[i], want);
  EXPECT_EQ(cblas_sdot(3, x, 1, y, 1), want);
  const double xd[2] = {0.1, 0.2}, yd[2] = {0.3, 0.7};
  EXPECT_EQ(cblas_ddot(2, xd, 1, yd, 1), std::fma(0.2, 0.7, std::fma(0.1, 0.3, 0.0)));
  // The absolute values are summed in order: 0.1, then 0.7, then 1e8.
  EXPECT_EQ(cblas_sasum(3, x, 1), float(float(0.1f + 0.7f) + 1e8f));
  std::vector<float> out = {1.0f, 2.0f, 3.0f};
  cblas_saxpy(3, 0.3f, x, 1, out.data(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], std::fma(x[i], 0.3f, float(i + 1))) << i;
  // Empty sums are +0.
  for (int n : {0, -2}) {
    EXPECT_FALSE(std::signbit(cblas_sasum(n, x, 1)));
    EXPECT_FALSE(std::signbit(cblas_sdot(n, x, 1, y, 1)));
    EXPECT_EQ(cblas_sdot(n, x, 1, y, 1), 0.0f);
  }
}

TEST(BlasRankOne, UnitStridesUpdateExactlyInBothOrders) {
  const int M = 2, N = 3;
  const float x[M] = {0.1f, -0.3f}, y[N] = {0.7f, 0.11f, 1.3f};
  for (CBLAS_ORDER order : {CblasRowMajor, CblasColMajor}) {
    std::vector<float> A = Random<float>(M * N, 8);
    const auto before = A;
    const int lda = order == CblasRowMajor ? N : M;
    cblas_sger(order, M, N, 1.5f, x, 1, y, 1, A.data(), lda);
    for (int i = 0; i < M; ++i) {
      for (int j = 0; j < N; ++j) {
        const int at = order == CblasRowMajor ? i * N + j : i + j * M;
        // The product is rounded first because the K = 1 sum is fma(x, y, 0).
        const float product = x[i] * y[j];
        EXPECT_EQ(A[at], std::fma(1.5f, product, before[at])) << order << " " << i << "," << j;
      }
    }
  }
  const double xd[2] = {0.1, 0.2}, yd[3] = {0.3, 0.5, 0.7};
  std::vector<double> Ad = {1, 2, 3, 4, 5, 6};
  // Column-major 2 x 3 with lda 2: Ad[5] is row 1, column 2 (0.2 * 0.7), and Ad[2] is row 0,
  // column 1 (0.1 * 0.5).
  cblas_dger(CblasColMajor, 2, 3, 2.0, xd, 1, yd, 1, Ad.data(), 2);
  EXPECT_EQ(Ad[5], std::fma(2.0, 0.2 * 0.7, 6.0));
  EXPECT_EQ(Ad[2], std::fma(2.0, 0.1 * 0.5, 3.0));
}

TEST(BlasDouble, GemmHonoursTransposesAndOrder) {
  const int M = 3, N = 4, K = 5;
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      const auto A = Random<double>(M * K, 11), B = Random<double>(K * N, 12);
      auto C = Random<double>(M * N, 13);
      auto want = C;
      auto col = C;
      const int lda = ta ? M : K, ldb = tb ? K : N;
      cblas_dgemm(CblasRowMajor, ta ? kT : kNo, tb ? kT : kNo, M, N, K, 0.5, A.data(), lda,
                  B.data(), ldb, 2.0, C.data(), N);
      Model(ta, tb, M, N, K, 0.5, A.data(), B.data(), 2.0, want.data());
      EXPECT_TRUE(SameBits(C, want)) << ta << tb;
      cblas_dgemm(CblasColMajor, tb ? kT : kNo, ta ? kT : kNo, N, M, K, 0.5, B.data(), ldb,
                  A.data(), lda, 2.0, col.data(), N);
      EXPECT_TRUE(SameBits(col, want)) << ta << tb;
    }
  }
  const double A[6] = {1, 2, 3, 4, 5, 6}, x[2] = {1, 10};
  double y[3] = {0, 0, 0};
  // The rows of A are 1 2 3 and 4 5 6; y[i] = A[0][i] + 10 * A[1][i], so y[0] = 1 + 40 = 41 and
  // y[2] = 3 + 60 = 63.
  cblas_dgemv(CblasRowMajor, kT, 3, 2, 1.0, A, 3, x, 1, 0.0, y, 1);  // A stored 2 x 3
  EXPECT_EQ(y[0], 41.0);
  EXPECT_EQ(y[2], 63.0);
}

TEST(BlasDeathTest, ReferenceAndLevel1Checks) {
  const float A[32] = {}, B[32] = {};
  float C[32] = {};
  // Row-major NoTrans A needs lda == K, and 5 is not 4.
  EXPECT_DEATH(vanto_sgemm_inhouse(CblasRowMajor, kNo, kNo, 2, 2, 4, 1.0f, A, 5, B, 2, 0.0f, C, 2),
               "Check failed: lda == K \\(5 vs\\. 4\\)");
  EXPECT_DEATH(vanto_sgemv_inhouse(CblasColMajor, kNo, 2, 2, 1.0f, A, 2, B, 1, 0.0f, C, 1),
               "Check failed: Order == 101 \\(102 vs\\. 101\\)");
  EXPECT_DEATH(vanto_sgemv_inhouse(CblasRowMajor, kNo, 2, 3, 1.0f, A, 2, B, 1, 0.0f, C, 1),
               "Check failed: lda == N \\(2 vs\\. 3\\)");
  // The text shows the local name incx rather than the parameter name.
  EXPECT_DEATH(cblas_sdot(2, A, 2, B, 1), "Check failed: incx == 1 \\(2 vs\\. 1\\)");
  EXPECT_DEATH(cblas_sdot(2, A, 1, B, 3), "Check failed: incy == 1 \\(3 vs\\. 1\\)");
  EXPECT_DEATH(cblas_sasum(2, A, 2), "Check failed: incX == 1 \\(2 vs\\. 1\\)");
  EXPECT_DEATH(cblas_saxpy(2, 1.0f, A, 1, C, 2), "Check failed: incX == 1 && incY == 1");
  // incX 2 fails in the rank-1 update's own check, before the GEMM checks run.
  EXPECT_DEATH(cblas_sger(CblasRowMajor, 2, 3, 1.0f, A, 2, B, 1, C, 3),
               "Check failed: incX == 1 \\(2 vs\\. 1\\)");
  // lda is passed to the GEMM as ldc, so the row-major check ldc == N reports 4 against N = 3.
  EXPECT_DEATH(cblas_sger(CblasRowMajor, 2, 3, 1.0f, A, 1, B, 1, C, 4),
               "Check failed: ldc == N \\(4 vs\\. 3\\)");
  const double D[8] = {};
  double E[8] = {};
  // Row-major A transposed is stored K x M, so lda must be M = 2.
  EXPECT_DEATH(cblas_dgemm(CblasRowMajor, kT, kNo, 2, 2, 3, 1.0, D, 3, D, 2, 0.0, E, 2),
               "Check failed: lda == M \\(3 vs\\. 2\\)");
  EXPECT_DEATH(cblas_dgemv(CblasColMajor, kNo, 2, 2, 1.0, D, 2, D, 1, 0.0, E, 1),
               "Check failed: Order == 101 \\(102 vs\\. 101\\)");
}

}  // namespace
