// The single-precision GEMV driver and its kernels, against a scalar model.
#include "vanto_blas/vanto_blas_sgemv.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/capture.h"
#include "vanto_blas/blas_test_util.h"
#include "vanto_blas/vanto_blas.h"
#include "vanto_blas/vanto_blas_sgemm.h"

namespace {

using blas_test::Random;
using blas_test::SameBits;
using std::int64_t;

// y (M) := alpha * op(A) * x + beta * y, M and N being op(A)'s dimensions.
// Row-major 111 and column-major 112 take one dot product per output;
// the other two add alpha * x[j] times column j, column after column.
void Model(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, int M, int N, float alpha, const float* A,
           int lda, const float* x, float beta, float* y) {
  // With beta exactly 1, y is left alone. A zero beta writes 0 instead of multiplying, so a NaN or
  // infinity in y does not survive; 0 * inf would give NaN.
  if (!(beta == 1.0f)) {
    for (int i = 0; i < M; ++i) y[i] = beta == 0.0f ? 0.0f : y[i] * beta;
  }
  // With a zero alpha, A and x are never read.
  if (alpha == 0.0f) return;
  // Row-major NoTrans and column-major Trans both have op(A)'s rows contiguous at stride lda, so
  // each output is a dot product.
  if ((order == CblasRowMajor) == (trans == CblasNoTrans)) {
    for (int i = 0; i < M; ++i) {
      float s = 0.0f;
      // The sum starts at 0 in j order, and alpha is applied by one fma afterwards. int64_t keeps
      // i * lda from overflowing int.
      for (int j = 0; j < N; ++j) s = std::fma(A[j + int64_t(i) * lda], x[j], s);
      y[i] = std::fma(alpha, s, y[i]);
    }
  } else {
    for (int j = 0; j < N; ++j) {
      // alpha * x[j] is rounded to float once before its column is added, so this form does not
      // match the dot-product form bit for bit.
      const float t = alpha * x[j];
      for (int i = 0; i < M; ++i) y[i] = std::fma(t, A[i + int64_t(j) * lda], y[i]);
    }
  }
}

// The natural lda of a packed call.
int Lda(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, int M, int N) {
  // A packed call stores op(A) with no padding. For row-major Trans with M = 3 and N = 2, A is
  // stored 2 x 3, so lda is 3 = M.
  return (order == CblasRowMajor) == (trans == CblasNoTrans) ? N : M;
}

// All 4 order/transpose pairs, 6 shapes and 3 betas, 72 calls in all, each get fresh data from a
// rising seed. Each result must match Model bit for bit, so the library must keep Model's order of
// fma steps in each branch.
TEST(SgemvResult, EveryOrderAndTransposeMatchesModel) {
  const int sizes[][2] = {{1, 1}, {3, 2}, {17, 33}, {40, 5}, {64, 64}, {300, 181}};
  int seed = 0;
  for (CBLAS_ORDER order : {CblasRowMajor, CblasColMajor}) {
    for (CBLAS_TRANSPOSE trans : {CblasNoTrans, CblasTrans}) {
      for (const auto& s : sizes) {
        for (float beta : {1.0f, 0.0f, -0.75f}) {
          const int M = s[0], N = s[1], lda = Lda(order, trans, M, N);
          // A packed layout holds exactly M * N values whichever dimension is stored first.
          const auto A = Random(size_t(M) * N, ++seed), x = Random(N, ++seed);
          auto y = Random(M, ++seed);
          auto want = y;
          cblas_sgemv(order, trans, M, N, 1.5f, A.data(), lda, x.data(), 1, beta, y.data(), 1);
          Model(order, trans, M, N, 1.5f, A.data(), lda, x.data(), beta, want.data());
          EXPECT_TRUE(SameBits(y, want)) << order << "/" << trans << " " << M << "x" << N;
        }
      }
    }
  }
}

// op(A) is A transposed, 3 x 2, so y[i] = alpha * (x0 * A[i] + x1 * A[3 + i]) + beta * y[i]. The
// expected value follows Model's column form: beta first, then column 0, then column 1.
TEST(SgemvResult, TransposedRowMajorAddsRoundedCoefficientsColumnByColumn) {
  // A stored 2 x 3 (lda 3); y has M = 3 elements, x has N = 2.
  const float A[6] = {0.1f, 0.2f, 0.3f, 0.7f, 0.11f, 0.13f};
  const float x[2] = {0.3f, 0.9f};
  const float alpha = 1.1f, beta = 0.5f;
  float y[3] = {0.25f, -0.5f, 1.0f};
  float want[3];
  for (int i = 0; i < 3; ++i) {
    // The beta product is rounded before any column is added, as in Model.
    const float scaled = beta * y[i];
    want[i] = std::fma(alpha * x[1], A[3 + i], std::fma(alpha * x[0], A[i], scaled));
  }
  cblas_sgemv(CblasRowMajor, CblasTrans, 3, 2, alpha, A, 3, x, 1, beta, y, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(y[i], want[i]) << i;
}

// Column-major NoTrans with lda M and row-major Trans with lda M both read element (i, j) at A[i +
// j * M], so they describe the same op(A).
TEST(SgemvResult, ColumnMajorEqualsTransposedRowMajor) {
  const int M = 37, N = 21;
  const auto A = Random(M * N, 5), x = Random(N, 6);
  auto col = Random(M, 7);
  auto row = col;
  cblas_sgemv(CblasColMajor, CblasNoTrans, M, N, 0.5f, A.data(), M, x.data(), 1, 2.0f, col.data(),
              1);
  cblas_sgemv(CblasRowMajor, CblasTrans, M, N, 0.5f, A.data(), M, x.data(), 1, 2.0f, row.data(), 1);
  EXPECT_TRUE(SameBits(col, row));
}

TEST(SgemvResult, BetaZeroClearsNanAndAlphaZeroReadsNothing) {
  // Any load from this page faults, so the calls below pass only if alpha 0 (or -0) reads neither
  // A nor x.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const float* nothing = static_cast<const float*>(page);
  // A zero beta must replace NaN and infinity with +0; the signbit check rules out -0.
  std::vector<float> y = {std::nanf(""), INFINITY, 3.0f};
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 3, 500, 0.0f, nothing, 500, nothing, 1, 0.0f, y.data(),
              1);
  for (float v : y) {
    EXPECT_EQ(v, 0.0f);
    EXPECT_FALSE(std::signbit(v));
  }
  y = {1.0f, 2.0f, 3.0f};
  // -0.0f compares equal to 0, so it too skips the product, while beta 2 still doubles y.
  cblas_sgemv(CblasRowMajor, CblasTrans, 3, 4, -0.0f, nothing, 3, nothing, 1, 2.0f, y.data(), 1);
  EXPECT_EQ(y, (std::vector<float>{2.0f, 4.0f, 6.0f}));
  munmap(page, 4096);
}

TEST(SgemvResult, NegativeSizesGiveAnEmptyProductAfterTheBetaPass) {
  std::vector<float> y = {1.0f, 2.0f};
  const float A[4] = {}, x[2] = {};
  // N and lda are both -1, so the lda == n check passes. The test expects y to be scaled by beta
  // with nothing added.
  cblas_sgemv(CblasRowMajor, CblasNoTrans, 2, -1, 1.0f, A, -1, x, 1, 0.5f, y.data(), 1);
  EXPECT_EQ(y, (std::vector<float>{0.5f, 1.0f}));
}

// All four pool buffers are held first, so a call that asks the pool gets none. M + N = 481 prints
// the exhaustion message yet still matches Model, 480 prints nothing, and alpha 0 at 300 x 300
// asks for nothing.
TEST(SgemvPool, LargeCallsTakeABufferAndManageWithoutOne) {
  void* held[4];
  for (auto& h : held) h = vanto_blas_memory_alloc(0);
  struct Row {
    int M, N;
    float alpha;
    bool message;
  } rows[] = {{281, 200, 1.0f, true}, {280, 200, 1.0f, false}, {300, 300, 0.0f, false}};
  for (const auto& r : rows) {
    const auto A = Random(size_t(r.M) * r.N, 1), x = Random(r.N, 2);
    auto y = Random(r.M, 3);
    auto want = y;
    const std::string out = vrt_testing::CaptureStdout([&] {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, r.M, r.N, r.alpha, A.data(), r.N, x.data(), 1, 0.5f,
                  y.data(), 1);
    });
    Model(CblasRowMajor, CblasNoTrans, r.M, r.N, r.alpha, A.data(), r.N, x.data(), 0.5f,
          want.data());
    EXPECT_TRUE(SameBits(y, want)) << r.M << "+" << r.N;
    // find gives 0 when the output starts with the message, and npos when it does not appear.
    EXPECT_EQ(out.find("BLAS : Program is Terminated."), r.message ? 0 : std::string::npos)
        << r.M << "+" << r.N;
  }
  for (void* h : held) vanto_blas_memory_free(h);
}

// With M + N = 481 the call takes a buffer. Afterwards all four slots must be free again, or the
// last alloc would give null.
TEST(SgemvPool, LargeCallReturnsItsBuffer) {
  const int M = 300, N = 181;  // M + N = 481
  const auto A = Random(M * N, 1), x = Random(N, 2);
  auto y = Random(M, 3);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, M, N, 1.0f, A.data(), N, x.data(), 1, 1.0f, y.data(), 1);
  void* held[4];
  for (auto& h : held) h = vanto_blas_memory_alloc(0);
  for (void* h : held) EXPECT_NE(h, nullptr);
  for (void* h : held) vanto_blas_memory_free(h);
}

// The vector kernels (unit strides) and the scalar loops (other strides)
// give the same bits.
TEST(SgemvKernel, UnitAndOtherStridesAgree) {
  using Kernel = int (*)(int64_t, int64_t, const float*, int64_t, const float*, int64_t, float*,
                         int64_t, float);
  // Each kernel runs once with unit strides and once with stride 2 on interleaved copies. lda = m
  // + 2 leaves two unused values per column, so lda must be respected.
  for (Kernel kernel : {vanto_blas::vanto_sgemv_n, vanto_blas::vanto_sgemv_t}) {
    for (int64_t m : {1, 3, 4, 19, 64}) {
      for (int64_t n : {1, 5, 16, 35}) {
        const int64_t lda = m + 2;
        const auto a = Random(size_t(lda * n), 9);
        const bool is_n = kernel == vanto_blas::vanto_sgemv_n;
        // The n kernel reads n values of x and writes m of y; the t kernel does the reverse.
        const int64_t nx = is_n ? n : m, ny = is_n ? m : n;
        const auto x = Random(nx, 10);
        const auto y0 = Random(ny, 11);
        auto unit = y0;
        kernel(m, n, a.data(), lda, x.data(), 1, unit.data(), 1, 0.75f);
        // The odd positions stay 0 and are never compared.
        std::vector<float> x2(2 * nx), y2(2 * ny);
        for (int64_t i = 0; i < nx; ++i) x2[2 * i] = x[i];
        for (int64_t i = 0; i < ny; ++i) y2[2 * i] = y0[i];
        kernel(m, n, a.data(), lda, x2.data(), 2, y2.data(), 2, 0.75f);
        std::vector<float> strided(ny);
        for (int64_t i = 0; i < ny; ++i) strided[i] = y2[2 * i];
        EXPECT_TRUE(SameBits(unit, strided)) << (is_n ? "n " : "t ") << m << "x" << n;
      }
    }
  }
}

TEST(SgemvKernel, ScaleZeroFillsAndSkipsBadStrides) {
  float x[5] = {std::nanf(""), INFINITY, -2.0f, 4.0f, 5.0f};
  // This touches x[0], x[2] and x[4]. A zero scale stores +0 instead of multiplying, so the NaN
  // becomes four zero bytes, and x[1] keeps its infinity.
  vanto_blas::cscal_k(3, -0.0f, x, 2);
  EXPECT_EQ(std::memcmp(&x[0], "\0\0\0\0", 4), 0);
  EXPECT_EQ(x[1], INFINITY);
  EXPECT_EQ(x[2], 0.0f);
  EXPECT_FALSE(std::signbit(x[2]));
  EXPECT_EQ(x[4], 0.0f);
  // With stride 0 nothing changes, and x[3] stays 4.
  vanto_blas::cscal_k(2, 3.0f, x + 3, 0);
  EXPECT_EQ(x[3], 4.0f);
  // From x + 2 with stride 1, x[2] stays 0 and x[3] becomes 12.
  vanto_blas::cscal_k(2, 3.0f, x + 2, 1);
  EXPECT_EQ(x[3], 12.0f);
}

TEST(SgemvReference, RowMajorKernels) {
  const float A[6] = {1, 2, 3, 4, 5, 6};
  const float x3[3] = {1, 0.5f, 0.25f}, x2[2] = {1, -1};
  float y[2] = {1, 1};
  vanto_blas::seq_sgemv_notrans_c(2, 3, 2.0f, A, x3, 0.5f, y);  // A 2 x 3
  // With A 2 x 3, y[0] = 2 * (1 + 1 + 0.75) + 0.5 * 1 = 6.0. All values are exact in float, so
  // equality does not depend on the order of the sums.
  EXPECT_EQ(y[0], 2.0f * (1 + 1 + 0.75f) + 0.5f);
  EXPECT_EQ(y[1], 2.0f * (4 + 2.5f + 1.5f) + 0.5f);
  float z[3] = {0, 0, 0};
  // The output length is 3 and x has 2 values, so z[j] = A[j] - A[3 + j], which gives -3 for both
  // z[0] and z[2].
  vanto_blas::seq_sgemv_trans_c(3, 2, 1.0f, A, x2, 0.0f, z);  // A stored 2 x 3
  EXPECT_EQ(z[0], 1 - 4.0f);
  EXPECT_EQ(z[2], 3 - 6.0f);
}

// Each call breaks one rule: lda must be packed, x and y must have unit strides, y must not be
// null, and Trans must be 111 or 112. The messages name x's stride ldb, y's stride ldc and y
// itself C.
TEST(SgemvDeathTest, ChecksArguments) {
  const float A[16] = {}, x[4] = {};
  float y[4] = {};
  EXPECT_DEATH(cblas_sgemv(CblasRowMajor, CblasNoTrans, 2, 3, 1.0f, A, 4, x, 1, 0.0f, y, 1),
               "Check failed: lda == n \\(4 vs\\. 3\\)");
  EXPECT_DEATH(cblas_sgemv(CblasColMajor, CblasNoTrans, 2, 3, 1.0f, A, 3, x, 1, 0.0f, y, 1),
               "Check failed: lda == m \\(3 vs\\. 2\\)");
  EXPECT_DEATH(cblas_sgemv(CblasRowMajor, CblasNoTrans, 2, 3, 1.0f, A, 3, x, 2, 0.0f, y, 1),
               "Check failed: ldb == 1 \\(2 vs\\. 1\\)");
  EXPECT_DEATH(cblas_sgemv(CblasRowMajor, CblasNoTrans, 2, 3, 1.0f, A, 3, x, 1, 0.0f, y, 3),
               "Check failed: ldc == 1 \\(3 vs\\. 1\\)");
  EXPECT_DEATH(cblas_sgemv(CblasRowMajor, CblasNoTrans, 2, 3, 1.0f, A, 3, x, 1, 0.0f, nullptr, 1),
               "Check failed: C\n");
  EXPECT_DEATH(cblas_sgemv(CblasRowMajor, static_cast<CBLAS_TRANSPOSE>(110), 2, 3, 1.0f, A, 3, x, 1,
                           0.0f, y, 1),
               "Check failed: Trans == 111 \\|\\| Trans == 112");
}

}  // namespace
