/*
 * Checks the math helpers against naive loops, exact bit patterns or float64 error bounds, across
 * transposes, alignments, NaN, signed zero and wrapping or saturating conversions. Small-integer
 * inputs make exact comparisons valid whatever the summation order. Two further tests find loaded
 * shared libraries with dl_iterate_phdr and read their undefined dynamic symbols through nm. These
 * check which BLAS and fma symbols the libraries import.
 */
#include "util/math_functions.h"

#include <link.h>
#include <stdio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vanto {
namespace dnn {
namespace math {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bit patterns tells -0.0 from +0.0 and compares NaN exactly, which EXPECT_EQ on floats
// cannot do.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// Small integers: every product and sum is exact, so any summation order
// gives the same float.
std::vector<float> SmallInts(size_t n, int seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-8, 8);
  std::vector<float> v(n);
  for (float& f : v) f = static_cast<float>(dist(gen));
  return v;
}

// Element (r, c) of op(X), X stored gap-free with `cols` columns as stored.
float OpAt(const std::vector<float>& x, bool trans, int stored_cols, int r, int c) {
  // For a transposed operand, element (r, c) of op(X) is stored at row c, column r of X.
  return trans ? x[static_cast<size_t>(c) * stored_cols + r]
               : x[static_cast<size_t>(r) * stored_cols + c];
}

TEST(MathGemm, AllTransposesMatchNaiveProduct) {
  const int M = 5, N = 7, K = 3;
  for (int ta = 0; ta < 2; ++ta) {
    for (int tb = 0; tb < 2; ++tb) {
      SCOPED_TRACE(testing::Message() << "transA " << ta << " transB " << tb);
      // The same seeds give the same stored arrays for every transpose pair; only how the product
      // reads them changes.
      const std::vector<float> A = SmallInts(M * K, 1), B = SmallInts(K * N, 2);
      std::vector<float> C = SmallInts(M * N, 3);
      const std::vector<float> C0 = C;
      vanto_cpu_gemm<float>(ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, M, N, K,
                            2.0f, A.data(), B.data(), 0.5f, C.data());
      for (int i = 0; i < M; ++i) {
        for (int j = 0; j < N; ++j) {
          float sum = 0;
          for (int k = 0; k < K; ++k) {
            // The stored row length is M for a transposed A (K x M) and K otherwise; for B it is K
            // when transposed and N otherwise.
            sum += OpAt(A, ta, ta ? M : K, i, k) * OpAt(B, tb, tb ? K : N, k, j);
          }
          // Exact equality holds because every product, sum and scaling of these small integers is
          // exact in float.
          EXPECT_EQ(C[i * N + j], 2.0f * sum + 0.5f * C0[i * N + j]) << i << "," << j;
        }
      }
    }
  }
}

TEST(MathGemm, KZeroGivesBetaTimesC) {
  std::vector<float> C(6, kNaN);
  vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, 2, 3, 0, 1.0f, nullptr, nullptr, 0.0f,
                        C.data());
  // With K 0 and beta 0 the NaN cells must become +0.0, the bits of beta * C without NaN
  // propagation.
  for (float v : C) EXPECT_EQ(Bits(v), 0u);
  std::vector<float> D = {1, -2, 3, 4, 5, -0.0f};
  vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, 2, 3, 0, 1.0f, nullptr, nullptr, 1.0f,
                        D.data());
  EXPECT_EQ(D, (std::vector<float>{1, -2, 3, 4, 5, -0.0f}));
  // The vector comparison treats -0.0 as equal to +0.0, so the sign of the kept zero is checked
  // separately by bits.
  EXPECT_EQ(Bits(D[5]), Bits(-0.0f));
}

TEST(MathGemm, BetaZeroOverwritesNaN) {
  const std::vector<float> A = {1, 2, 3, 4}, B = {5, 6, 7, 8};
  std::vector<float> C(4, kNaN);
  vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, 2, 2, 2, 1.0f, A.data(), B.data(), 0.0f,
                        C.data());
  // Row by row, 1*5+2*7 = 19, 1*6+2*8 = 22, 3*5+4*7 = 43 and 3*6+4*8 = 50.
  EXPECT_EQ(C, (std::vector<float>{19, 22, 43, 50}));
}

TEST(MathGemm, Int8ProductTransposedA) {
  // A stored K x M (3 x 2), B K x N (3 x 4): lda = M, ldb = N, ldc = N.
  const int M = 2, N = 4, K = 3;
  // The operands include -128 and 127, and C starts at 7, so the int32 accumulation is tested and
  // beta 0 must overwrite C.
  const std::vector<signed char> A = {1, -2, 3, 4, -128, 127};
  const std::vector<signed char> B = {1, 2, 3, 4, -1, -2, -3, -4, 5, 6, 7, -128};
  std::vector<int> C(M * N, 7);
  vanto_cpu_gemm<signed char, int>(CblasTrans, CblasNoTrans, M, N, K, 1, A.data(), B.data(), 0,
                                   C.data());
  for (int i = 0; i < M; ++i) {
    for (int j = 0; j < N; ++j) {
      int sum = 0;
      // Element (i, k) of op(A) is read from the stored K x M array at row k, column i.
      for (int k = 0; k < K; ++k) sum += A[k * M + i] * B[k * N + j];
      EXPECT_EQ(C[i * N + j], sum) << i << "," << j;
    }
  }
}

// One-row and one-column float products run as matrix-vector products: each
// element within 2 ulp x K of the float64 product (relative to the sum of
// the magnitudes), like the blocked product, with beta applied the same way.
TEST(MathGemm, OneRowAndOneColumnProductsMatchTheBlockedProduct) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  struct Shape {
    int M, N, K;
  };
  // The shapes cover long rows, a single column, 1 x 1, depth 1 and depth 0.
  for (const Shape& s : {Shape{1, 1000, 2048}, Shape{1, 7, 5}, Shape{37, 1, 300}, Shape{1, 1, 9},
                         Shape{5, 1, 1}, Shape{1, 3, 0}}) {
    for (CBLAS_TRANSPOSE ta : {CblasNoTrans, CblasTrans}) {
      for (CBLAS_TRANSPOSE tb : {CblasNoTrans, CblasTrans}) {
        for (float beta : {0.0f, 0.5f}) {
          std::vector<float> A(size_t(s.M) * s.K), B(size_t(s.K) * s.N), C0(size_t(s.M) * s.N);
          for (float& v : A) v = dist(gen);
          for (float& v : B) v = dist(gen);
          for (float& v : C0) v = dist(gen);
          std::vector<float> C = C0, blocked = C0;
          vanto_cpu_gemm<float>(ta, tb, s.M, s.N, s.K, 1.5f, A.data(), B.data(), beta, C.data());
          // The reference calls the blocked driver directly with the leading dimensions of the
          // gap-free layout.
          vanto_f32_sgemm(CblasRowMajor, ta, tb, s.M, s.N, s.K, 1.5f, A.data(),
                          ta == CblasNoTrans ? s.K : s.M, B.data(), tb == CblasNoTrans ? s.N : s.K,
                          beta, blocked.data(), s.N);
          for (int i = 0; i < s.M; ++i) {
            for (int j = 0; j < s.N; ++j) {
              double exact = 0, magnitude = 0;
              for (int l = 0; l < s.K; ++l) {
                const double a =
                    ta == CblasNoTrans ? A[size_t(i) * s.K + l] : A[size_t(l) * s.M + i];
                const double b =
                    tb == CblasNoTrans ? B[size_t(l) * s.N + j] : B[size_t(j) * s.K + l];
                exact += a * b;
                magnitude += std::fabs(a * b);
              }
              const double c0 = C0[size_t(i) * s.N + j];
              // beta * c0 is rounded to float as the product computes it; with beta 0 it
              // contributes exactly nothing.
              const double scaled = beta == 0.0f ? 0.0 : double(float(c0 * beta));
              const double want = 1.5 * exact + scaled;
              const double bound =
                  (2.0 * (s.K + 2) * 1.5 * magnitude + std::fabs(want)) * std::ldexp(1.0, -24);
              // The routed and blocked results are each checked against the same float64 bound
              // rather than against each other, because their summation orders differ.
              for (const std::vector<float>* got : {&C, &blocked}) {
                EXPECT_NEAR((*got)[size_t(i) * s.N + j], want, bound)
                    << s.M << "x" << s.N << "x" << s.K << " ta " << ta << " tb " << tb << " at "
                    << i << "," << j << (got == &C ? " routed" : " blocked");
              }
            }
          }
        }
      }
    }
  }
}

TEST(MathGemv, TransposedReadsAAsNByM) {
  // op(A) is 3 x 5, stored as 5 rows of 3; x has 5 elements, y 3.
  const int M = 3, N = 5;
  const std::vector<float> A = SmallInts(M * N, 4), x = SmallInts(N, 5);
  // y has one extra cell as a sentinel; its NaN cells check that beta 0 overwrites rather than
  // scales them.
  std::vector<float> y = {kNaN, kNaN, kNaN, 99.0f};
  vanto_cpu_gemv<float>(CblasTrans, M, N, 1.0f, A.data(), x.data(), 0.0f, y.data());
  for (int i = 0; i < M; ++i) {
    float sum = 0;
    for (int k = 0; k < N; ++k) sum += A[k * M + i] * x[k];
    EXPECT_EQ(y[i], sum) << i;
  }
  EXPECT_EQ(y[3], 99.0f);  // nothing beyond M elements
}

TEST(MathGemv, UntransposedWithBeta) {
  const std::vector<float> A = {1, 2, 3, 4, 5, 6}, x = {1, -1, 2};
  std::vector<float> y = {10, 20};
  vanto_cpu_gemv<float>(CblasNoTrans, 2, 3, 2.0f, A.data(), x.data(), 0.5f, y.data());
  // A times x is (1-2+6, 4-5+12) = (5, 11); 2*5 + 0.5*10 = 15 and 2*11 + 0.5*20 = 32.
  EXPECT_EQ(y, (std::vector<float>{2 * 5 + 5, 2 * 11 + 10}));
  // alpha 0 leaves beta * y.
  vanto_cpu_gemv<float>(CblasNoTrans, 2, 3, 0.0f, A.data(), x.data(), 2.0f, y.data());
  // With alpha 0 only beta applies: 2*15 = 30 and 2*32 = 64.
  EXPECT_EQ(y, (std::vector<float>{30, 64}));
}

TEST(MathAxpy, FusedAndIndependentOfAlignment) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  const size_t n = 67;
  // Four spare elements let the start shift by 0 to 3 floats, so the aligned head, vector body and
  // tail split the range differently each time.
  std::vector<float> x(n + 4), y0(n + 4);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = dist(gen);
    y0[i] = dist(gen);
  }
  const float alpha = 0.3f;
  for (size_t start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    std::vector<float> y = y0;
    vanto_cpu_axpy<float>(static_cast<unsigned>(n), alpha, x.data() + start, y.data() + start);
    for (size_t i = 0; i < y.size(); ++i) {
      // Elements outside the shifted range must keep their original bits.
      const float want = i >= start && i < start + n ? std::fma(alpha, x[i], y0[i]) : y0[i];
      ASSERT_EQ(Bits(y[i]), Bits(want)) << i;
    }
  }
}

TEST(MathAxpy, SameBufferAndZeroCount) {
  std::vector<float> v = {1, 2, 3, 4, 5};
  vanto_cpu_axpy<float>(0, 2.0f, v.data(), v.data());
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4, 5}));
  // With x equal to y, each element becomes 2*y + y.
  vanto_cpu_axpy<float>(5, 2.0f, v.data(), v.data());
  EXPECT_EQ(v, (std::vector<float>{3, 6, 9, 12, 15}));
}

TEST(MathSet, NegativeZeroStoresPositiveZero) {
  std::vector<float> v(9, kNaN);
  vanto_set<float>(9, -0.0f, v.data());
  // The -0.0 fill clears bytes, so every cell holds +0.0 bits.
  for (float f : v) EXPECT_EQ(Bits(f), 0u);
}

TEST(MathSet, ValueFromUnalignedStartStopsAtN) {
  std::vector<float> v(12, 0.0f);
  // Filling 9 elements from v + 1 must write exactly cells 1 to 9.
  vanto_set<float>(9, 1.5f, v.data() + 1);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], i >= 1 && i < 10 ? 1.5f : 0.0f) << i;
  // A count of 0 writes nothing.
  vanto_set<float>(0, 7.0f, v.data());
  EXPECT_EQ(v[0], 0.0f);
  std::vector<signed char> b(5, 0);
  vanto_set<signed char>(4, -3, b.data());
  EXPECT_EQ(b, (std::vector<signed char>{-3, -3, -3, -3, 0}));
}

TEST(MathCopy, CopiesAndIgnoresSameAddress) {
  std::vector<float> src = {1, 2, 3}, dst(4, 0.0f);
  vanto_copy<float>(3, src.data(), dst.data());
  EXPECT_EQ(dst, (std::vector<float>{1, 2, 3, 0}));
  vanto_copy<float>(3, dst.data(), dst.data());
  EXPECT_EQ(dst, (std::vector<float>{1, 2, 3, 0}));
  std::vector<signed char> s = {-1, 2}, d(2, 0);
  vanto_copy<signed char>(2, s.data(), d.data());
  EXPECT_EQ(d, s);
}

TEST(MathHelpers, MpxAddsRowToEveryRowWrapping) {
  std::vector<int> y = {1, 2, std::numeric_limits<int>::max(), 0, 0, 0};
  const std::vector<int> x = {10, 20, 1};
  vanto_cpu_mpx<int, int>(2, 3, y.data(), x.data());
  // INT_MAX + 1 wraps to INT_MIN; the second row gets x added to zeros.
  EXPECT_EQ(y, (std::vector<int>{11, 22, std::numeric_limits<int>::min(), 10, 20, 1}));
}

TEST(MathHelpers, AxpbConversions) {
  const std::vector<float> x = {1.0f, 150.0f, 1e10f, kNaN, -1.35f};
  std::vector<signed char> y(x.size());
  vanto_cpu_axpb<float, signed char>(5, 2.0f, 0.0f, x.data(), y.data());
  // 2, 300 -> 44 (low byte), saturated INT32_MAX -> -1, NaN -> 0, -2.7 -> -2.
  EXPECT_EQ(y, (std::vector<signed char>{2, 44, -1, 0, -2}));
  vanto_cpu_axpb_kernel<float, signed char>(5, 2.0f, 0.0f, x.data(), y.data());
  EXPECT_EQ(y, (std::vector<signed char>{2, 44, -1, 0, -2}));
  // -16777217 is 2^24 + 1 negated, which float cannot hold, so its conversion gives -16777216 as
  // the expected value shows.
  const std::vector<int> xi = {3, -16777217};
  std::vector<float> yf(2);
  vanto_cpu_axpb<int, float>(2, 0.1f, 1.0f, xi.data(), yf.data());
  EXPECT_EQ(Bits(yf[0]), Bits(std::fma(0.1f, 3.0f, 1.0f)));
  EXPECT_EQ(Bits(yf[1]), Bits(std::fma(0.1f, -16777216.0f, 1.0f)));
  vanto_cpu_axpb_kernel<int, float>(2, 0.1f, 1.0f, xi.data(), yf.data());
  // Only the first kernel result is checked here; the second matches the plain form by
  // construction.
  EXPECT_EQ(Bits(yf[0]), Bits(std::fma(0.1f, 3.0f, 1.0f)));
}

TEST(MathHelpers, MinMaxSeedsAndNaN) {
  const std::vector<float> x = {3, kNaN, -2, 5};
  using Fn = void (*)(int, const float*, float*, float*);
  for (Fn fn : {Fn{vanto_cpu_min_max<float>}, Fn{vanto_cpu_min_max_kernel<float>},
                Fn{vanto_cpu_min_max_naive<float>}}) {
    // Zero seeds lie inside the data, so -2 and 5 replace them while the NaN at index 1 is
    // skipped.
    float lo = 0, hi = 0;
    fn(4, x.data(), &lo, &hi);
    EXPECT_EQ(lo, -2.0f);
    EXPECT_EQ(hi, 5.0f);
    // Seeds outside the data range survive, because no element is below -10 or above 10.
    lo = -10, hi = 10;
    fn(4, x.data(), &lo, &hi);
    EXPECT_EQ(lo, -10.0f);
    EXPECT_EQ(hi, 10.0f);
  }
}

TEST(MathHelpers, BordersMakeAndCut) {
  // Two planes of 2 x 2, border top 1, bottom 0, left 0, right 1.
  const std::vector<float> src = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> big(2 * 3 * 3, -1.0f);
  copy_make_border_nchw<float>(src.data(), big.data(), 2, 2, 1, 0, 0, 1, 2, 9.0f);
  // Each 3 x 3 plane has a top row of 9, then the source rows, each followed by a right border of
  // 9.
  EXPECT_EQ(big, (std::vector<float>{9, 9, 9, 1, 2, 9, 3, 4, 9, 9, 9, 9, 5, 6, 9, 7, 8, 9}));
  std::vector<float> back(8, 0.0f);
  // Cutting the same border from the 3 x 3 planes restores the source.
  copy_cut_border_nchw<float>(big.data(), back.data(), 3, 3, 1, 0, 0, 1, 2);
  EXPECT_EQ(back, src);
  std::vector<float> straight(8, 0.0f);
  // A zero border takes the single memcpy path.
  copy_make_border_nchw<float>(src.data(), straight.data(), 2, 2, 0, 0, 0, 0, 2, 9.0f);
  EXPECT_EQ(straight, src);
}

// The undefined dynamic symbols of the loaded library whose file name
// contains `name` (this test links it), one per line as `nm` lists them.
std::string ImportsOfLoadedLibrary(const std::string& name) {
  struct Search {
    const std::string* name;
    std::string path;
  } search{&name, ""};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const std::string file = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // Returning 1 stops the walk at the first loaded object whose path contains the name.
        if (file.find(*s->name) == std::string::npos) return 0;
        s->path = file;
        return 1;
      },
      &search);
  EXPECT_FALSE(search.path.empty()) << name << " is not loaded";
  if (search.path.empty()) return "";
  // nm -D --undefined-only lists imported dynamic symbols; the path is single-quoted and stderr is
  // discarded.
  FILE* pipe = popen(("nm -D --undefined-only '" + search.path + "' 2>/dev/null").c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, got);
  // A nonzero status from pclose means nm failed or could not read the file.
  EXPECT_EQ(pclose(pipe), 0) << "nm failed";
  return out;
}

// The runtime library binds to its own BLAS symbols: it must not import any
// `cblas_` name, which another library of the process could also export.
TEST(MathGemm, RuntimeLibraryImportsNoCblasSymbol) {
  const std::string out = ImportsOfLoadedLibrary("libqx_dnn.so");
  // The runtime library must import the runtime's own sgemm and sgemv drivers.
  EXPECT_NE(out.find("vanto_f32_sgemm"), std::string::npos);
  EXPECT_NE(out.find("vanto_f32_sgemv"), std::string::npos);
  EXPECT_EQ(out.find("cblas_"), std::string::npos);
}

// Built for a vector level with fused multiply-add (x86-64-v3), every
// std::fma is one instruction: neither library calls the C library's.
TEST(MathGemm, LibrariesImportNoFmaWhenBuiltWithFma) {
#if defined(__FMA__)
  for (const char* lib : {"libqx_dnn.so", "libvanto_blas"}) {
    const std::string out = ImportsOfLoadedLibrary(lib);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // The symbol name is the last space-separated field of an nm line.
      const std::string symbol = line.substr(line.find_last_of(' ') + 1);
      // Text after '@' is a symbol version tag; stripping it leaves the bare name to compare.
      const std::string bare = symbol.substr(0, symbol.find('@'));
      EXPECT_TRUE(bare != "fma" && bare != "fmaf" && bare != "fmal")
          << lib << " imports " << symbol;
    }
  }
#else
  // Without FMA instructions std::fma may call the C library, so the check does not apply.
  GTEST_SKIP() << "built without FMA instructions";
#endif
}

}  // namespace
}  // namespace math
}  // namespace dnn
}  // namespace vanto
