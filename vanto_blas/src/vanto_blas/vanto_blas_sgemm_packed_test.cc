// Products with an operand packed once: the same bits as the product that
// packs it on every call, whatever the order, transposes and sizes; and the
// narrow edge blocks against the float64 product.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vanto_blas/blas_test_util.h"
#include "vanto_blas/vanto_blas.h"

namespace {

using blas_test::Random;

constexpr CBLAS_TRANSPOSE kNo = CblasNoTrans, kT = CblasTrans;

struct Case {
  CBLAS_ORDER order;
  CBLAS_TRANSPOSE ta, tb;
  int M, N, K;
};

// Natural leading dimensions of the stored A, B and C.
int LdA(const Case& t) {
  const bool row = t.order == CblasRowMajor;
  return (row == (t.ta == kNo)) ? t.K : t.M;
}
int LdB(const Case& t) {
  const bool row = t.order == CblasRowMajor;
  return (row == (t.tb == kNo)) ? t.N : t.K;
}
int LdC(const Case& t) { return t.order == CblasRowMajor ? t.N : t.M; }

const Case kCases[] = {
    // One block of each kind; several row blocks (M or N > 128 on the
    // column-major side); three depth blocks (K 500: 240, 132, 128); odd
    // edges everywhere; one-row and one-column products.
    {CblasRowMajor, kNo, kNo, 64, 3136 / 16, 576},
    {CblasRowMajor, kNo, kNo, 23, 7, 5},
    {CblasRowMajor, kT, kNo, 300, 13, 500},
    {CblasRowMajor, kNo, kT, 9, 257, 241},
    {CblasRowMajor, kT, kT, 30, 129, 3},
    {CblasColMajor, kNo, kNo, 257, 30, 479},
    {CblasColMajor, kT, kNo, 7, 300, 17},
    {CblasColMajor, kNo, kT, 129, 1, 240},
    {CblasColMajor, kT, kT, 1, 45, 2},
    {CblasRowMajor, kNo, kNo, 1, 1, 1},
};

TEST(SgemmPacked, ProductsEqualTheProductThatPacksPerCall) {
  for (const Case& t : kCases) {
    SCOPED_TRACE(::testing::Message() << "order " << t.order << " " << t.ta << "/" << t.tb << " M "
                                      << t.M << " N " << t.N << " K " << t.K);
    const auto A = Random(size_t(t.M) * t.K, 1), B = Random(size_t(t.K) * t.N, 2);
    const auto C0 = Random(size_t(t.M) * t.N, 3);
    for (float beta : {0.0f, 0.5f}) {
      auto want = C0;
      vanto_f32_sgemm(t.order, t.ta, t.tb, t.M, t.N, t.K, 1.25f, A.data(), LdA(t), B.data(), LdB(t),
                      beta, want.data(), LdC(t));

      std::vector<float> packed_a(A.size()), packed_b(B.size());
      vanto_f32_sgemm_pack_a(t.order, t.ta, t.M, t.K, A.data(), LdA(t), packed_a.data());
      vanto_f32_sgemm_pack_b(t.order, t.tb, t.N, t.K, B.data(), LdB(t), packed_b.data());
      auto with_a = C0, with_b = C0;
      vanto_f32_sgemm_packed_a(t.order, t.tb, t.M, t.N, t.K, 1.25f, packed_a.data(), B.data(),
                               LdB(t), beta, with_a.data(), LdC(t));
      vanto_f32_sgemm_packed_b(t.order, t.ta, t.M, t.N, t.K, 1.25f, A.data(), LdA(t),
                               packed_b.data(), beta, with_b.data(), LdC(t));
      EXPECT_TRUE(blas_test::SameBits(with_a, want)) << "packed A, beta " << beta;
      EXPECT_TRUE(blas_test::SameBits(with_b, want)) << "packed B, beta " << beta;
    }
  }
}

TEST(SgemmPacked, PackedFormDependsOnlyOnTheOperandValues) {
  // op(A) 7 x 500 stored four ways (row- or column-major, as is or
  // transposed); op(B) 500 x 7 likewise: one packed form each.
  const int L = 7, K = 500;
  const auto op = Random(size_t(L) * K, 4);  // op(X)(i, l) = op[i * K + l]
  std::vector<float> stored_rows(op.size()), stored_cols(op.size());
  for (int i = 0; i < L; ++i) {
    for (int l = 0; l < K; ++l) {
      stored_rows[size_t(i) * K + l] = op[size_t(i) * K + l];  // L rows of K
      stored_cols[size_t(l) * L + i] = op[size_t(i) * K + l];  // K rows of L
    }
  }
  std::vector<float> first;
  struct Way {
    CBLAS_ORDER order;
    CBLAS_TRANSPOSE trans;
    const std::vector<float>* data;
    int ld;
  };
  // op(A) rows are lanes: L rows of K are row-major as is, column-major transposed.
  for (const Way& w :
       {Way{CblasRowMajor, kNo, &stored_rows, K}, Way{CblasColMajor, kT, &stored_rows, K},
        Way{CblasRowMajor, kT, &stored_cols, L}, Way{CblasColMajor, kNo, &stored_cols, L}}) {
    std::vector<float> packed(op.size(), -1.0f);
    vanto_f32_sgemm_pack_a(w.order, w.trans, L, K, w.data->data(), w.ld, packed.data());
    if (first.empty()) first = packed;
    EXPECT_EQ(packed, first) << "A order " << w.order << " trans " << w.trans;
  }
  // op(B) columns are lanes: K rows of L are row-major as is.
  for (const Way& w :
       {Way{CblasRowMajor, kNo, &stored_cols, L}, Way{CblasColMajor, kT, &stored_cols, L},
        Way{CblasRowMajor, kT, &stored_rows, K}, Way{CblasColMajor, kNo, &stored_rows, K}}) {
    std::vector<float> packed(op.size(), -1.0f);
    vanto_f32_sgemm_pack_b(w.order, w.trans, L, K, w.data->data(), w.ld, packed.data());
    EXPECT_EQ(packed, first) << "B order " << w.order << " trans " << w.trans;
  }
  // Depth block [240, 372) of lane 5 (in the 2-lane group, second lane)
  // starts at 240 * 7 + 4 * 132 + 1, two floats per step.
  EXPECT_EQ(first[240 * 7 + 4 * 132 + 1], op[5 * K + 240]);
  EXPECT_EQ(first[240 * 7 + 4 * 132 + 1 + 2 * 131], op[5 * K + 371]);
}

TEST(SgemmPackedDeathTest, ChecksTheOperandAndC) {
  const float X[64] = {};
  float P[64] = {}, C[64] = {};
  EXPECT_DEATH(vanto_f32_sgemm_pack_a(CblasRowMajor, kNo, 2, 4, X, 5, P),
               "Check failed: lda == K \\(5 vs\\. 4\\)");
  EXPECT_DEATH(vanto_f32_sgemm_pack_b(CblasColMajor, kNo, 3, 4, X, 3, P),
               "Check failed: ldb == K \\(3 vs\\. 4\\)");
  EXPECT_DEATH(vanto_f32_sgemm_pack_a(CblasRowMajor, kNo, 2, 4, X, 4, nullptr),
               "Check failed: Packed");
  EXPECT_DEATH(vanto_f32_sgemm_packed_b(CblasRowMajor, static_cast<CBLAS_TRANSPOSE>(113), 2, 2, 4,
                                        1.0f, X, 4, P, 0.0f, C, 2),
               "Check failed: TransA == 111 \\|\\| TransA == 112");
  EXPECT_DEATH(vanto_f32_sgemm_packed_a(CblasRowMajor, kNo, 2, 3, 4, 1.0f, P, X, 3, 0.0f, C, 4),
               "Check failed: ldc == N \\(4 vs\\. 3\\)");
}

// The edge blocks (the last M mod 4 rows, the last N mod 4 columns of every
// column-major kernel call) keep several partial sums per element: each
// element within 2 ulp x K of the float64 product, relative to the sum of
// the magnitudes of its terms.
TEST(SgemmTails, NarrowBlocksStayWithinTheProductTolerance) {
  for (int M : {1, 2, 3, 5, 7, 19}) {
    for (int N : {1, 2, 3, 6, 13}) {
      for (int K : {1, 3, 9, 241, 500}) {
        const auto A = Random(size_t(M) * K, 5), B = Random(size_t(K) * N, 6);
        std::vector<float> C(size_t(M) * N, 0.0f);
        vanto_f32_sgemm(CblasColMajor, kNo, kNo, M, N, K, 1.0f, A.data(), M, B.data(), K, 0.0f,
                        C.data(), M);
        for (int j = 0; j < N; ++j) {
          for (int i = 0; i < M; ++i) {
            double exact = 0, magnitude = 0;
            for (int l = 0; l < K; ++l) {
              const double p = double(A[i + size_t(l) * M]) * double(B[l + size_t(j) * K]);
              exact += p;
              magnitude += std::fabs(p);
            }
            const double bound = 2.0 * K * magnitude * std::ldexp(1.0, -24);
            ASSERT_NEAR(C[i + size_t(j) * M], exact, bound)
                << M << "x" << N << "x" << K << " at " << i << "," << j;
          }
        }
      }
    }
  }
}

}  // namespace
