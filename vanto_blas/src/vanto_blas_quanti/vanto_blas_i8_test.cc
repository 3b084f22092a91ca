/*
 * Tests the int8 entries. Death tests fix the order and text of the argument checks of the
 * product, dot, rank-1 update and shift product. A parameterized test compares the product with
 * the 64-bit oracle for every size up to 20, in both storage orders and through the _neon kernels.
 * Further tests cover negative sizes, 32-bit wrapping, dot and rank-1 results, and the float
 * scaling, truncation and saturation of the shift product.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "i8_blocking.h"
#include "quanti_test_support.h"
#include "vanto_blas/vanto_blas_quanti.h"

namespace {

using quanti_test::Literal;
using quanti_test::Oracle;
using quanti_test::RandomBytes;
using quanti_test::RandomInt32;

// Zero-initialised static buffers sized for every small shape below. Tests pass them wherever an
// operand needs a valid address.
int8_t A8[64];
int8_t B8[64];
int32_t C32[64];

// Always passes beta 0 with the global A8 and B8, so only the arguments the checks read vary.
void Gemm(int order, int ta, int tb, int M, int N, int K, int8_t alpha, int lda, int ldb,
          int ldc, int32_t* C = C32) {
  vanto_i8_i32_gemm(order, ta, tb, M, N, K, alpha, A8, lda, B8, ldb, 0, C, ldc);
}

TEST(I8GemmDeathTest, ChecksInOrderWithTheirValues) {
  // The int8 alpha prints as one raw character.
  EXPECT_DEATH(Gemm(101, 111, 111, 2, 2, 2, 2, 2, 2, 2), Literal("Check failed: a == 1 (\x02 vs. 1)"));
  // With both alpha and C wrong, the alpha message still appears, so alpha is checked first.
  EXPECT_DEATH(Gemm(101, 111, 111, 2, 2, 2, 2, 2, 2, 2, nullptr), Literal("a == 1 (\x02 vs. 1)"));
  EXPECT_DEATH(Gemm(101, 111, 111, 2, 2, 2, 1, 2, 2, 2, nullptr), Literal("Check failed: C\n"));
  // Order codes are 101 for row-major and 102 for column-major; transpose codes are 111 for none
  // and 112 for transposed.
  EXPECT_DEATH(Gemm(100, 111, 111, 2, 2, 2, 1, 2, 2, 2),
               Literal("Check failed: Order == 101 || Order == 102"));
  EXPECT_DEATH(Gemm(101, 110, 111, 2, 2, 2, 1, 2, 2, 2),
               Literal("Check failed: TransA == 111 || TransA == 112"));
  EXPECT_DEATH(Gemm(101, 111, 113, 2, 2, 2, 1, 2, 2, 2),
               Literal("Check failed: TransB == 111 || TransB == 112"));
}

TEST(I8GemmDeathTest, LeadingDimensions) {
  // Row-major: lda K / M, ldb N / K, ldc N. M 3, N 4, K 5.
  EXPECT_DEATH(Gemm(101, 112, 111, 3, 4, 5, 1, 5, 4, 4), Literal("Check failed: lda == M (5 vs. 3)"));
  EXPECT_DEATH(Gemm(101, 111, 111, 3, 4, 5, 1, 3, 4, 4), Literal("lda == K (3 vs. 5)"));
  EXPECT_DEATH(Gemm(101, 111, 112, 3, 4, 5, 1, 5, 4, 4), Literal("ldb == K (4 vs. 5)"));
  EXPECT_DEATH(Gemm(101, 111, 111, 3, 4, 5, 1, 5, 5, 4), Literal("ldb == N (5 vs. 4)"));
  EXPECT_DEATH(Gemm(101, 111, 111, 3, 4, 5, 1, 5, 4, 3), Literal("ldc == N (3 vs. 4)"));
  // Column-major: lda M / K, ldb K / N, ldc M.
  EXPECT_DEATH(Gemm(102, 111, 111, 3, 4, 5, 1, 3, 5, 4), Literal("Check failed: ldc == M (4 vs. 3)"));
  // Transposed column-major A is stored with K values per column, so lda must be K = 5.
  EXPECT_DEATH(Gemm(102, 112, 111, 3, 4, 5, 1, 3, 5, 3), Literal("lda == K (3 vs. 5)"));
  EXPECT_DEATH(Gemm(102, 111, 112, 3, 4, 5, 1, 3, 5, 3), Literal("ldb == N (5 vs. 4)"));
}

// incx is checked before incy.
TEST(I8GemmDeathTest, DotAndRankOneUpdateNeedUnitStrides) {
  EXPECT_DEATH(vanto_i8_i32_dot(4, A8, 3, B8, 2), Literal("Check failed: incx == 1 (3 vs. 1)"));
  EXPECT_DEATH(vanto_i8_i32_dot(4, A8, 1, B8, 2), Literal("Check failed: incy == 1 (2 vs. 1)"));
  EXPECT_DEATH(vanto_i8_i32_ger(101, 4, 4, 1, A8, 1, B8, 4, C32, 4),
               Literal("Check failed: incy == 1 (4 vs. 1)"));
  // The product's "ldc" check tests A's leading dimension.
  EXPECT_DEATH(vanto_i8_i32_ger(101, 3, 4, 1, A8, 1, B8, 1, C32, 5), Literal("ldc == N (5 vs. 4)"));
  EXPECT_DEATH(vanto_i8_i32_ger(102, 3, 4, 1, A8, 1, B8, 1, C32, 4), Literal("ldc == M (4 vs. 3)"));
}

// Runs a 2 x 2 product with K 3, lda 3 and ldc 2, varying only order, transposes, ldb, the flag
// and alpha.
void Shift(int order, int ta, int tb, int ldb, bool given, int8_t alpha = 1) {
  int8_t out[16] = {};
  const int8_t shift = 0;
  vanto_i8_i8_gemm_shift(order, ta, tb, 2, 2, 3, alpha, 0, A8, 0, 3, B8, 0, ldb, 0, 0, out, 0,
                         given, &shift, 2);
}

TEST(I8GemmDeathTest, ShiftChecks) {
  EXPECT_DEATH(Shift(101, 111, 111, 2, true, 3), Literal("a == 1 (\x03 vs. 1)"));
  EXPECT_DEATH(Shift(102, 111, 111, 2, true), Literal("Check failed: Order == 101 (102 vs. 101)"));
  EXPECT_DEATH(Shift(101, 112, 111, 2, true), Literal("Check failed: TransA == 111 (112 vs. 111)"));
  EXPECT_DEATH(Shift(101, 111, 114, 2, true), Literal("TransB == 111 || TransB == 112"));
  // With B transposed, ldb must be K = 3; untransposed, as on the next line, it must be N = 2.
  EXPECT_DEATH(Shift(101, 111, 112, 2, true), Literal("Check failed: ldb == K (2 vs. 3)"));
  EXPECT_DEATH(Shift(101, 111, 111, 3, true), Literal("ldb == N (3 vs. 2)"));
  EXPECT_DEATH(Shift(101, 111, 111, 2, false),
               Literal("Check failed: output_shift_given == 1 (0 vs. 1)"));
}

bool Refuse(std::size_t) { return false; }

// The refusing hook is installed inside the death statement, so only the child process runs with
// it. The null temporary then fails the product's C check.
TEST(I8GemmDeathTest, ShiftWithoutItsTemporaryEndsInTheProductCheck) {
  EXPECT_DEATH(
      {
        vanto_blas_quanti::SetAllocHookForTest(Refuse);
        Shift(101, 111, 111, 2, true);
      },
      Literal("Check failed: C\n"));
}

// ---- Products ----------------------------------------------------------------

struct Transposes {
  bool ta, tb;
};

class I8GemmProductTest : public ::testing::TestWithParam<Transposes> {};

using Entry = void (*)(int, int, int, int8_t, const int8_t*, const int8_t*, int8_t, int32_t*);

// Covers every M, N and K from 0 to 20 with five betas: 21^3 × 5 = 46305 cases per transpose pair,
// each checked three ways.
TEST_P(I8GemmProductTest, BothOrdersAndTheDispatchingEntryAreExact) {
  const auto [ta, tb] = GetParam();
  const Entry neon[4] = {vanto_i8_i32_gemm_nn_neon, vanto_i8_i32_gemm_nt_neon,
                         vanto_i8_i32_gemm_tn_neon, vanto_i8_i32_gemm_tt_neon};
  const int code_a = ta ? 112 : 111, code_b = tb ? 112 : 111;
  // One seed from 0 to 3 per transpose pair keeps each instantiation reproducible.
  std::mt19937 rng(ta * 2 + tb);
  for (int M = 0; M <= 20; ++M) {
    for (int N = 0; N <= 20; ++N) {
      for (int K = 0; K <= 20; ++K) {
        const auto A = RandomBytes<int8_t>(static_cast<std::size_t>(M * K), rng);
        const auto B = RandomBytes<int8_t>(static_cast<std::size_t>(K * N), rng);
        const auto C0 = RandomInt32(static_cast<std::size_t>(M * N), rng);
        for (int beta : {0, 1, -1, 5, -128}) {
          const auto want = Oracle(ta, tb, M, N, K, 1, A.data(), B.data(), beta, C0);
          // An empty C still needs an address: the entry checks for null.
          auto row = C0;
          // When M or N is 0 the vector is empty and its data() may be null, so C32 supplies an
          // address that passes the null check.
          int32_t* const row_c = row.empty() ? C32 : row.data();
          vanto_i8_i32_gemm(101, code_a, code_b, M, N, K, 1, A.data(), ta ? M : K, B.data(),
                            tb ? K : N, static_cast<int8_t>(beta), row_c, N);
          ASSERT_EQ(row, want) << "row-major " << M << " " << N << " " << K << " " << beta;
          // The column-major N x M product of the swapped operands is the same matrix.
          auto col = C0;
          // The roles swap here: B's leading dimension becomes lda and A's becomes ldb. ldc stays
          // N for the N x M column-major C.
          vanto_i8_i32_gemm(102, code_b, code_a, N, M, K, 1, B.data(), tb ? K : N, A.data(),
                            ta ? M : K, static_cast<int8_t>(beta), col.empty() ? C32 : col.data(),
                            N);
          ASSERT_EQ(col, want) << "column-major " << M << " " << N << " " << K << " " << beta;
          auto dispatched = C0;
          // The _neon table is in nn, nt, tn, tt order, so 2 × ta + tb picks the matching kernel.
          neon[2 * ta + tb](M, N, K, 1, A.data(), B.data(), static_cast<int8_t>(beta),
                            dispatched.data());
          ASSERT_EQ(dispatched, want) << "_neon " << M << " " << N << " " << K << " " << beta;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTransposes, I8GemmProductTest,
                         ::testing::Values(Transposes{false, false}, Transposes{false, true},
                                           Transposes{true, false}, Transposes{true, true}),
                         [](const ::testing::TestParamInfo<Transposes>& info) {
                           // The instantiations are named nn, nt, tn and tt.
                           return std::string(info.param.ta ? "t" : "n") +
                                  (info.param.tb ? "t" : "n");
                         });

TEST(I8GemmTest, NegativeSizesAtTheEntry) {
  std::vector<int32_t> C = {1, 2, 3, 4};
  // K < 0 counts as 0: C = beta.C.
  vanto_i8_i32_gemm(101, 111, 111, 2, 2, -3, 1, A8, -3, B8, 2, 3, C.data(), 2);
  EXPECT_EQ(C, (std::vector<int32_t>{3, 6, 9, 12}));
  // M < 0: untouched.
  vanto_i8_i32_gemm(101, 111, 111, -1, 2, 2, 1, A8, 2, B8, 2, 3, C.data(), 2);
  EXPECT_EQ(C, (std::vector<int32_t>{3, 6, 9, 12}));
}

TEST(I8GemmTest, WrapThroughTheEntries) {
  // Each product is (-128)² = 16384, so each sum is 131073 × 16384 = 2^31 + 16384. That wraps to
  // INT32_MIN + 16384 in all four layouts and in the dot.
  const int K = 131073;
  const std::vector<int8_t> A(static_cast<std::size_t>(2) * K, -128), B(static_cast<std::size_t>(K) * 3, -128);
  const int32_t wrapped = INT32_MIN + 16384;
  for (int ta : {111, 112}) {
    for (int tb : {111, 112}) {
      // C starts at 1, but beta 0 discards it.
      std::vector<int32_t> C(6, 1);
      vanto_i8_i32_gemm(101, ta, tb, 2, 3, K, 1, A.data(), ta == 111 ? K : 2, B.data(),
                        tb == 111 ? 3 : K, 0, C.data(), 3);
      EXPECT_EQ(C, std::vector<int32_t>(6, wrapped)) << ta << " " << tb;
    }
  }
  EXPECT_EQ(vanto_i8_i32_dot(K, A.data(), 1, B.data(), 1), wrapped);
}

TEST(I8GemmTest, Dot) {
  // N of 0 or below returns 0 without reading X or Y, so null pointers are accepted.
  EXPECT_EQ(vanto_i8_i32_dot(0, nullptr, 1, nullptr, 1), 0);
  EXPECT_EQ(vanto_i8_i32_dot(-4, nullptr, 1, nullptr, 1), 0);
  const int8_t x[5] = {1, -2, 3, 127, -128};
  const int8_t y[5] = {4, 5, -6, 127, -128};
  EXPECT_EQ(vanto_i8_i32_dot(5, x, 1, y, 1), 4 - 10 - 18 + 16129 + 16384);
}

TEST(I8GemmTest, RankOneUpdateInBothOrders) {
  const int M = 3, N = 4;
  const int8_t x[M] = {2, -3, 127};
  const int8_t y[N] = {-128, 5, 1, -7};
  std::vector<int32_t> row(M * N), col(M * N);
  for (int i = 0; i < M * N; ++i) row[i] = col[i] = 10 * i;
  // Row-major A uses lda N and column-major A uses lda M. Each element (i, j) must become 10 × its
  // index plus x[i] × y[j].
  vanto_i8_i32_ger(101, M, N, 1, x, 1, y, 1, row.data(), N);
  vanto_i8_i32_ger(102, M, N, 1, x, 1, y, 1, col.data(), M);
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      EXPECT_EQ(row[i * N + j], 10 * (i * N + j) + x[i] * y[j]);
      // Column-major storage keeps element (i, j) at j × M + i.
      EXPECT_EQ(col[j * M + i], 10 * (j * M + i) + x[i] * y[j]);
    }
  }
}

// One output of the shift product of 1 x 1 operands: P = a.b.
int8_t ShiftOne(int a, int b, int8_t c, int8_t beta, int8_t a_shift, int8_t b_shift,
                int8_t c_shift, int8_t out_shift) {
  const int8_t A[1] = {static_cast<int8_t>(a)};
  const int8_t B[1] = {static_cast<int8_t>(b)};
  // With M = N = K = 1, every leading dimension is 1. Alpha 1 and zero alpha and beta shifts leave
  // only the scales under test.
  vanto_i8_i8_gemm_shift(101, 111, 111, 1, 1, 1, 1, 0, A, a_shift, 1, B, b_shift, 1, beta, 0,
                         &c, c_shift, true, &out_shift, 1);
  return c;
}

TEST(I8GemmTest, ShiftScalesTruncatesAndSaturates) {
  EXPECT_EQ(ShiftOne(20, 15, 0, 0, 0, 0, 0, 0), 127);    // 300 saturates
  EXPECT_EQ(ShiftOne(-20, 15, 0, 0, 0, 0, 0, 0), -128);  // -300 saturates
  EXPECT_EQ(ShiftOne(5, 1, 0, 0, 0, 0, 0, 1), 2);        // 2.5 truncated
  EXPECT_EQ(ShiftOne(-5, 1, 0, 0, 0, 0, 0, 1), -2);      // -2.5 truncated
  EXPECT_EQ(ShiftOne(5, 1, 10, 1, 0, 0, 1, 0), 25);      // 5 + 10 * 2
  // Here t = 10 × 2^1 × 1 = 20 and u = 5, so r = (5 + 20) × 2^-1 = 12.5, which truncates to 12.
  EXPECT_EQ(ShiftOne(5, 1, 10, 1, 0, 0, 1, 1), 12);      // the 20 is added before scaling
  EXPECT_EQ(ShiftOne(1, 1, 0, 0, 1, 2, 0, 0), 8);        // 1 * 2^(1 + 2)
  // 2^254 overflows single precision: 0 x inf is NaN, stored as 0.
  EXPECT_EQ(ShiftOne(0, 0, 10, 0, 127, 127, 0, 0), 0);
}

// With B transposed, ldb is K = 3 and each output is a row of A dotted with a row of B.
TEST(I8GemmTest, ShiftWithTransposedB) {
  // P = A . B^T with A 2 x 3 and B stored 2 x 3.
  const int8_t A[6] = {1, 2, 3, 4, 5, 6};
  const int8_t B[6] = {1, 0, -1, 2, 2, 2};
  int8_t C[4] = {1, 1, 1, 1};
  const int8_t out_shift = 0;
  vanto_i8_i8_gemm_shift(101, 111, 112, 2, 2, 3, 1, 0, A, 0, 3, B, 0, 3, -1, 0, C, 0, true,
                         &out_shift, 2);
  // Row 0 of A dotted with row 0 of B is 1 + 0 - 3 = -2; beta -1 times C's 1 subtracts 1.
  EXPECT_EQ(C[0], -2 - 1);
  EXPECT_EQ(C[1], 12 - 1);
  EXPECT_EQ(C[2], -2 - 1);
  // Row 1 of A dotted with row 1 of B is 2 × (4 + 5 + 6) = 30, which stays inside int8 after
  // subtracting 1.
  EXPECT_EQ(C[3], 30 - 1);
}

}  // namespace
