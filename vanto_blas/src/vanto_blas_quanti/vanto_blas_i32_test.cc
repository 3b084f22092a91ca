/*
 * Tests the checked int32 product and the int8 and uint8 reference kernels against the 64-bit
 * oracle, which reduces to 32 bits only at the end. Death tests pin the text of each argument
 * check. Random tests run each transpose pair in both storage orders, and the kernel tests call
 * the reference kernels directly with alpha and beta other than one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "quanti_test_support.h"
#include "vanto_blas/vanto_blas_quanti.h"

namespace {

using quanti_test::Literal;
using quanti_test::Oracle;
using quanti_test::RandomInt32;

TEST(I32GemmDeathTest, AlphaPrintsAsANumberAndTheChecksMatchTheInt8Entry) {
  int32_t a[4] = {}, b[4] = {}, c[4] = {};
  // Alpha 2 is rejected before any other check. The next case passes alpha 1, so the null C is the
  // first check to fail.
  EXPECT_DEATH(vanto_i32_i32_gemm(101, 111, 111, 2, 2, 2, 2, a, 2, b, 2, 0, c, 2),
               Literal("Check failed: a == 1 (2 vs. 1)"));
  EXPECT_DEATH(vanto_i32_i32_gemm(101, 111, 111, 2, 2, 2, 1, a, 2, b, 2, 0, nullptr, 2),
               Literal("Check failed: C\n"));
  // Column-major C holds M values per column, so ldc must equal M = 2, not N = 3.
  EXPECT_DEATH(vanto_i32_i32_gemm(102, 111, 111, 2, 3, 2, 1, a, 2, b, 2, 0, c, 3),
               Literal("Check failed: ldc == M (3 vs. 2)"));
}

TEST(I32GemmTest, RandomProductsWrapLikeTheOracle) {
  std::mt19937 rng(5);
  for (bool ta : {false, true}) {
    for (bool tb : {false, true}) {
      // The shape with K = 0 leaves C = beta.C. Full-range random int32 operands overflow every
      // sum, so agreeing with the oracle shows the product wraps.
      for (const auto& [M, N, K] : {std::tuple{3, 5, 7}, std::tuple{1, 1, 1}, std::tuple{6, 2, 0}}) {
        const auto A = RandomInt32(static_cast<std::size_t>(M * K), rng);
        const auto B = RandomInt32(static_cast<std::size_t>(K * N), rng);
        const auto C0 = RandomInt32(static_cast<std::size_t>(M * N), rng);
        const int32_t beta = static_cast<int32_t>(rng());
        const auto want = Oracle(ta, tb, M, N, K, 1, A.data(), B.data(), beta, C0);
        auto row = C0;
        vanto_i32_i32_gemm(101, ta ? 112 : 111, tb ? 112 : 111, M, N, K, 1, A.data(),
                           ta ? M : K, B.data(), tb ? K : N, beta, row.data(), N);
        EXPECT_EQ(row, want);
        auto col = C0;
        // A row-major M x N result has the same bytes as its transpose stored column-major, and
        // that transpose is the product of B' and A' transposed. So swapping the operands and
        // their transpose codes, with ldc N, must reproduce want.
        vanto_i32_i32_gemm(102, tb ? 112 : 111, ta ? 112 : 111, N, M, K, 1, B.data(),
                           tb ? K : N, A.data(), ta ? M : K, beta, col.data(), N);
        EXPECT_EQ(col, want);
      }
    }
  }
}

TEST(I32GemmTest, Uint8ReferenceKernelsReadUnsignedBytes) {
  using Fn = void (*)(int, int, int, int8_t, const uint8_t*, const uint8_t*, int8_t, int32_t*);
  const Fn kernels[4] = {seq_matrix_mul_u8_i32_nn_c, seq_matrix_mul_u8_i32_nt_c,
                         seq_matrix_mul_u8_i32_tn_c, seq_matrix_mul_u8_i32_tt_c};
  std::mt19937 rng(9);
  // Each all-255 sum is 70000 × 65025 = 4551750000, which is above 2^32. A[5] and B[7] break the
  // symmetry, so a wrong transposed layout shows up as a mismatch.
  const int M = 3, N = 4, K = 70000;  // 70000 * 255 * 255 wraps
  std::vector<uint8_t> A(static_cast<std::size_t>(M) * K, 255), B(static_cast<std::size_t>(K) * N, 255);
  A[5] = 17;
  B[7] = 200;
  for (int t = 0; t < 4; ++t) {
    // The kernels array is in nn, nt, tn, tt order, so t >= 2 selects a transposed A and an odd t
    // a transposed B.
    const bool ta = t >= 2, tb = t % 2 == 1;
    const auto C0 = RandomInt32(M * N, rng);
    auto C = C0;
    kernels[t](M, N, K, 2, A.data(), B.data(), -3, C.data());
    EXPECT_EQ(C, Oracle(ta, tb, M, N, K, 2, A.data(), B.data(), -3, C0)) << t;
  }
}

TEST(I32GemmTest, Int8ReferenceKernelsApplyAlphaAndBeta) {
  using Fn = void (*)(int, int, int, int8_t, const int8_t*, const int8_t*, int8_t, int32_t*);
  const Fn kernels[4] = {seq_matrix_mul_i8_i32_nn_c, seq_matrix_mul_i8_i32_nt_c,
                         seq_matrix_mul_i8_i32_tn_c, seq_matrix_mul_i8_i32_tt_c};
  std::mt19937 rng(10);
  const int M = 5, N = 7, K = 9;
  const auto A = quanti_test::RandomBytes<int8_t>(M * K, rng);
  const auto B = quanti_test::RandomBytes<int8_t>(K * N, rng);
  for (int t = 0; t < 4; ++t) {
    const auto C0 = RandomInt32(M * N, rng);
    auto C = C0;
    kernels[t](M, N, K, -7, A.data(), B.data(), 3, C.data());
    EXPECT_EQ(C, Oracle(t >= 2, t % 2 == 1, M, N, K, -7, A.data(), B.data(), 3, C0)) << t;
  }
}

}  // namespace
