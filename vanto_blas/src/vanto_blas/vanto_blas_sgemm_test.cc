// The blocked single-precision GEMM against a scalar model of its blocking
// and rounding, written out here independently of the library.
#include "vanto_blas/vanto_blas_sgemm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vanto_blas/blas_test_util.h"
#include "vanto_blas/vanto_blas.h"

namespace {

using blas_test::Random;
using std::int64_t;

// ---- The model -------------------------------------------------------------

// A column-major problem: c (m x n) += alpha * op(a) * op(b) after the beta
// pass, exactly as the driver states it.
struct ColumnMajorProblem {
  // m and n are the rows and columns of c and k is the depth. ta and tb mark a and b as stored
  // transposed, in which case element (i, l) of op(a) is read at a[l + i * lda] instead of a[i + l
  // * lda].
  int64_t m, n, k;
  float alpha, beta;
  const float* a;
  int64_t lda;
  bool ta;
  const float* b;
  int64_t ldb;
  bool tb;
  float* c;
  int64_t ldc;
};

// Gives the size of the next block when rest elements remain: a full block while at least two
// blocks remain, otherwise the last two blocks share the rest, the first rounded up to a multiple
// of 4. With block 240, rest 260 gives (130 + 3) / 4 * 4 = 132 and leaves 128. Rest 479 gives 240
// and leaves 239. A rest of at most 240 is taken whole.
int64_t Split(int64_t rest, int64_t block) {
  if (rest >= 2 * block) return block;
  if (rest > block) return (rest / 2 + 3) / 4 * 4;
  return rest;
}

// Column panel width for the first row block: 12 while 12 remain, 8 for 8 to 11, 4 for 5 to 7, and
// the whole rest for 1 to 4. So 30 columns go 12, 12, 4, 2.
int64_t Panel(int64_t rest) { return rest >= 12 ? 12 : rest >= 8 ? 8 : rest >= 5 ? 4 : rest; }

// Applies beta to all of c first, then adds the product block by block in the order column block,
// depth block, row block, panel. Each depth block adds its own rounded contribution to c, so the
// block sizes decide the rounding, and the library must block the same way to match bit for bit.
void ModelColumnMajor(const ColumnMajorProblem& p) {
  auto A = [&](int64_t i, int64_t l) { return p.ta ? p.a[l + i * p.lda] : p.a[i + l * p.lda]; };
  auto B = [&](int64_t l, int64_t j) { return p.tb ? p.b[j + l * p.ldb] : p.b[l + j * p.ldb]; };
  // Written as a negation so that a NaN beta, which compares unequal to 1, also scales and spreads
  // NaN into c.
  if (!(p.beta == 1.0f)) {
    for (int64_t j = 0; j < p.n; ++j) {
      for (int64_t i = 0; i < p.m; ++i) {
        float& c = p.c[i + j * p.ldc];
        // A zero beta of either sign writes +0 without reading c, so NaN and infinities already in
        // c vanish.
        c = p.beta == 0.0f ? 0.0f : c * p.beta;
      }
    }
  }
  // Nothing of a or b is read once alpha is ±0 or any size is not positive. A NaN alpha compares
  // unequal to 0 and goes on.
  if (p.alpha == 0.0f || p.k <= 0 || p.m <= 0 || p.n <= 0) return;
  for (int64_t j0 = 0; j0 < p.n; j0 += 12288) {
    const int64_t nj = std::min<int64_t>(p.n - j0, 12288);
    // nl starts at 0 only so the increment is defined; each pass sets it from Split before it is
    // used.
    for (int64_t l0 = 0, nl = 0; l0 < p.k; l0 += nl) {
      nl = Split(p.k - l0, 240);
      for (int64_t i0 = 0, ni = 0; i0 < p.m; i0 += ni) {
        ni = Split(p.m - i0, 128);
        for (int64_t jj = j0, w = 0; jj < j0 + nj; jj += w) {
          // The first row block meets each panel in its own kernel call;
          // later row blocks meet the whole column block in one call.
          w = i0 == 0 ? Panel(j0 + nj - jj) : nj;
          for (int64_t j = jj; j < jj + w; ++j) {
            for (int64_t i = i0; i < i0 + ni; ++i) {
              // Blocks of fewer than 4 rows or columns keep four partial
              // sums (step l into l mod 4); the others one running sum.
              const bool narrow = (i - i0) >= ni / 4 * 4 || (j - jj) >= w / 4 * 4;
              // The leading 16-row by 4-column part of a block, with depth at least 2, starts the
              // sum with a plain rounded product instead of a fused add into +0, which keeps a -0
              // product as -0. Such elements are never narrow, since ni / 16 * 16 is at most ni /
              // 4 * 4.
              const bool tile16x4 = (i - i0) < ni / 16 * 16 && (j - jj) < w / 4 * 4 && nl >= 2;
              float acc = tile16x4 ? A(i, l0) * B(l0, j) : 0.0f;
              float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
              for (int64_t l = l0 + (tile16x4 ? 1 : 0); l < l0 + nl; ++l) {
                if (narrow) {
                  // Step l goes to partial sum (l - l0) mod 4. For nl = 6, steps 0 and 4 share
                  // part[0], and steps 1 and 5 share part[1].
                  part[(l - l0) % 4] = std::fma(A(i, l), B(l, j), part[(l - l0) % 4]);
                } else {
                  acc = std::fma(A(i, l), B(l, j), acc);
                }
              }
              // The four partial sums combine pairwise, (0 + 1) + (2 + 3), in that order.
              if (narrow) acc = (part[0] + part[1]) + (part[2] + part[3]);
              float& c = p.c[i + j * p.ldc];
              // One fused update per element and depth block: alpha * acc is not rounded before it
              // meets c.
              c = std::fma(p.alpha, acc, c);
            }
          }
        }
      }
    }
  }
}

// The model for a call in CBLAS terms: row-major is the column-major product
// of the transposes.
void Model(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int M, int N, int K,
           float alpha, const float* A, int lda, const float* B, int ldb, float beta, float* C,
           int ldc) {
  // A row-major C is the column-major transpose, so the model swaps M with N, A with B and their
  // transpose flags, keeping ldc.
  const bool row = order == CblasRowMajor;
  ModelColumnMajor({row ? N : M, row ? M : N, K, alpha, beta, row ? B : A, row ? ldb : lda,
                    (row ? tb : ta) == CblasTrans, row ? A : B, row ? lda : ldb,
                    (row ? ta : tb) == CblasTrans, C, ldc});
}

::testing::AssertionResult SameFloats(const std::vector<float>& got,
                                      const std::vector<float>& want) {
  // Reports only the first element that blas_test::SameValue rejects, with its hexfloat bits. The
  // loop walks got's length.
  for (size_t i = 0; i < got.size(); ++i) {
    if (!blas_test::SameValue(got[i], want[i])) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << got[i] << " (bits " << std::hexfloat << got[i]
             << ") vs model " << want[i] << std::defaultfloat;
    }
  }
  return ::testing::AssertionSuccess();
}

struct Case {
  CBLAS_ORDER order;
  CBLAS_TRANSPOSE ta, tb;
  int M, N, K;
  float alpha, beta;
};

// Natural leading dimensions of a packed call.
struct Dims {
  int lda, ldb, ldc;
};
// Leading dimensions with no padding: the length of a stored row for row-major, of a stored column
// for column-major. Row-major with A untransposed holds A as M x K, so lda is K; column-major C
// has ldc M.
Dims Natural(const Case& t) {
  const bool row = t.order == CblasRowMajor;
  const bool ta = t.ta == CblasTrans, tb = t.tb == CblasTrans;
  return {row ? (ta ? t.M : t.K) : (ta ? t.K : t.M), row ? (tb ? t.K : t.N) : (tb ? t.N : t.K),
          row ? t.N : t.M};
}

// Runs the library and the model on the same random operands.
::testing::AssertionResult MatchesModel(const Case& t, unsigned seed = 1) {
  const Dims d = Natural(t);
  // Each operand gets its own seed derived from seed, and want copies C before the library writes
  // it, so both sides start from the same values.
  const auto A = Random(size_t(t.M) * t.K, seed);
  const auto B = Random(size_t(t.K) * t.N, seed + 1);
  auto C = Random(size_t(t.M) * t.N, seed + 2);
  auto want = C;
  cblas_sgemm(t.order, t.ta, t.tb, t.M, t.N, t.K, t.alpha, A.data(), d.lda, B.data(), d.ldb, t.beta,
              C.data(), d.ldc);
  Model(t.order, t.ta, t.tb, t.M, t.N, t.K, t.alpha, A.data(), d.lda, B.data(), d.ldb, t.beta,
        want.data(), d.ldc);
  return SameFloats(C, want) << " order " << t.order << " " << t.ta << "/" << t.tb << " M " << t.M
                             << " N " << t.N << " K " << t.K << " alpha " << t.alpha << " beta "
                             << t.beta;
}

constexpr CBLAS_TRANSPOSE kNo = CblasNoTrans, kT = CblasTrans;

// ---- Blocking --------------------------------------------------------------

TEST(SgemmBlocking, DepthBlocksSplitTheLastTwo) {
  // 240/132/128; 240/239; 124/118; 120/121; 240.
  for (int K : {500, 479, 242, 241, 240}) {
    // The order is row-major, so the model sees m = 5 rows. That is too few for a 16 x 4 tile, and
    // row 4 falls into the narrow part of every row block.
    EXPECT_TRUE(MatchesModel({CblasRowMajor, kNo, kNo, 9, 5, K, 1.0f, 1.0f}));
  }
}

TEST(SgemmBlocking, RowBlocksSplitTheLastTwo) {
  // 128/88/84; 128/64/65; 64/65.
  for (int M : {300, 257, 129}) {
    // N = 6 splits into panels 4 and 2, and the second panel is narrow.
    EXPECT_TRUE(MatchesModel({CblasColMajor, kNo, kNo, M, 6, 7, 0.5f, 1.0f}));
  }
}

TEST(SgemmBlocking, PanelWidths) {
  // Panels 12,12,4,2; 12,1; 4,3, with one and with several row blocks.
  for (int N : {30, 13, 7}) {
    // M = 20 forms one row block. M = 150 splits into 76 and 74, so the second block meets each
    // column block in a single call of width N.
    for (int M : {20, 150})
      EXPECT_TRUE(MatchesModel({CblasColMajor, kNo, kNo, M, N, 3, 1.0f, 0.5f}));
  }
}

// Packed layout: lanes are grouped four, then two, then one, and each group is stored step by step
// with its lanes side by side.
TEST(SgemmPacking, LaneGroupsOfFourTwoAndOne) {
  // 7 lanes over 3 steps; lane j at step i holds 10 * j + i.
  float columns[7 * 3];  // oncopy4 source: lane j is column j (lda 3)
  float steps[3 * 7];    // otcopy4 source: step i is row i (lda 7)
  for (int j = 0; j < 7; ++j) {
    for (int i = 0; i < 3; ++i) columns[i + 3 * j] = steps[j + 7 * i] = float(10 * j + i);
  }
  const std::vector<float> want = {0,  10, 20, 30, 1,  11,
                                   21, 31, 2,  12, 22, 32,  // 4-lane group at 0
                                   40, 50, 41, 51, 42, 52,  // 2-lane group at 12
                                   60, 61, 62};             // 1-lane group at 18
  // One slot beyond the 21 packed floats stays at -1 to show that neither copy writes past its
  // output.
  std::vector<float> out(22, -1.0f);
  vanto_blas::vanto_sgemm_oncopy4(3, 7, columns, 3, out.data());
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 21), want);
  EXPECT_EQ(out[21], -1.0f);
  out.assign(22, -1.0f);
  vanto_blas::vanto_sgemm_otcopy4(3, 7, steps, 7, out.data());
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 21), want);
  EXPECT_EQ(out[21], -1.0f);
}

TEST(SgemmPacking, LongRunsWithStride) {
  // Steps copied four at a time plus tails, from a source with padding.
  for (int64_t m : {1, 4, 9}) {
    for (int64_t n : {1, 2, 3, 4, 5, 8, 11}) {
      const int64_t ld = 13;
      // The 13 x 13 source is larger than any m x n region read from it, so ld 13 leaves unread
      // padding between runs.
      const auto src = Random(size_t(ld * 13), 7);
      std::vector<float> on(m * n), ot(m * n);
      vanto_blas::vanto_sgemm_oncopy4(m, n, src.data(), ld, on.data());
      vanto_blas::vanto_sgemm_otcopy4(m, n, src.data(), ld, ot.data());
      for (int64_t j = 0; j < n; ++j) {
        // Four-lane groups start at (j & ~3) * m, the two-lane group after all of them, and the
        // single lane after that. For n = 11 and m = 9, lanes 8 and 9 start at 72 and lane 10 at
        // 90.
        const int64_t base = j < (n & ~3)   ? (j & ~3) * m
                             : j < (n & ~1) ? (n & ~3) * m
                                            : (n & ~1) * m;
        const int64_t width = j < (n & ~3) ? 4 : j < (n & ~1) ? 2 : 1;
        for (int64_t i = 0; i < m; ++i) {
          // Inside a group, step i occupies width consecutive floats and lane j sits at j % width.
          // The two-lane group starts at a multiple of 4, so its first lane is even.
          const int64_t at = base + i * width + j % width;
          ASSERT_EQ(on[at], src[i + j * ld]) << m << "x" << n << " lane " << j << " step " << i;
          ASSERT_EQ(ot[at], src[j + i * ld]) << m << "x" << n << " lane " << j << " step " << i;
        }
      }
    }
  }
}

// ---- Results ---------------------------------------------------------------

TEST(SgemmResult, SampledGridMatchesModel) {
  const int Ms[] = {1, 23, 129, 257, 300};
  const int Ns[] = {1, 7, 13, 30};
  const int Ks[] = {1, 2, 3, 240, 241, 479, 500};
  const float nan = std::nanf("");
  const float scalars[] = {1.0f, 0.5f, 0.0f, -0.0f, nan};
  int run = 0;
  for (CBLAS_ORDER order : {CblasRowMajor, CblasColMajor}) {
    for (CBLAS_TRANSPOSE ta : {kNo, kT}) {
      for (CBLAS_TRANSPOSE tb : {kNo, kT}) {
        // Every M, N and K, and every alpha/beta pair, meets each order and
        // transpose pair; the big sizes sparsely to stay fast.
        for (int s = 0; s < 12; ++s, ++run) {
          // Multipliers 3, 7 and 5 are coprime to the lengths 5, 4 and 7, so each index cycles
          // through its whole array. alpha = run % 5 and beta = (run / 5) % 5 cover all 25 pairs
          // in runs 0 to 24, and run also seeds the operands.
          const Case t{order,
                       ta,
                       tb,
                       Ms[(run * 3) % 5],
                       Ns[(run * 7) % 4],
                       Ks[(run * 5) % 7],
                       scalars[run % 5],
                       scalars[(run / 5) % 5]};
          ASSERT_TRUE(MatchesModel(t, run));
        }
      }
    }
  }
}

TEST(SgemmResult, RowMajorIsColumnMajorOfTransposes) {
  for (CBLAS_TRANSPOSE ta : {kNo, kT}) {
    for (CBLAS_TRANSPOSE tb : {kNo, kT}) {
      const int M = 37, N = 19, K = 250;
      const auto A = Random(M * K, 3), B = Random(K * N, 4);
      auto row = Random(M * N, 5);
      auto col = row;
      // Natural does not use alpha and beta.
      const Dims d = Natural({CblasRowMajor, ta, tb, M, N, K, 1, 1});
      cblas_sgemm(CblasRowMajor, ta, tb, M, N, K, 0.75f, A.data(), d.lda, B.data(), d.ldb, 0.5f,
                  row.data(), d.ldc);
      // C^T (N x M, column-major, ld N) = op(B)^T op(A)^T over the same memory.
      cblas_sgemm(CblasColMajor, tb, ta, N, M, K, 0.75f, B.data(), d.ldb, A.data(), d.lda, 0.5f,
                  col.data(), d.ldc);
      // Both library calls must give the same bits, as they do in the model, where both reduce to
      // the same column-major problem.
      EXPECT_TRUE(SameFloats(row, col));
    }
  }
}

// Traced through the model: a 16 x 4 tile with K = 2 starts from the product -0, adds -0 * 1 fused
// and stays -0, and fma(1, -0, -0) is -0. Row-major 4 x 16 becomes a column-major 16 x 4 tile. A 4
// x 4 block is too short for a tile and K = 1 is too shallow, so their sums start from +0 and end
// at +0.
TEST(SgemmResult, FirstProductOfA16x4TileIsAPlainMultiply) {
  // -0 * 1 multiplied keeps -0; added to +0 it becomes +0.
  struct Row {
    CBLAS_ORDER order;
    int M, N, K;
    bool stays_negative;
  } rows[] = {{CblasColMajor, 16, 4, 2, true},
              {CblasRowMajor, 4, 16, 2, true},
              {CblasColMajor, 4, 4, 2, false},
              {CblasColMajor, 16, 4, 1, false}};
  for (const auto& r : rows) {
    const std::vector<float> A(r.M * r.K, -0.0f), B(r.K * r.N, 1.0f);
    std::vector<float> C(r.M * r.N, -0.0f);
    const Dims d = Natural({r.order, kNo, kNo, r.M, r.N, r.K, 1, 1});
    cblas_sgemm(r.order, kNo, kNo, r.M, r.N, r.K, 1.0f, A.data(), d.lda, B.data(), d.ldb, 1.0f,
                C.data(), d.ldc);
    for (float c : C) {
      // -0 equals 0.0f, so this checks only the magnitude; signbit below separates the signs.
      EXPECT_EQ(c, 0.0f);
      EXPECT_EQ(std::signbit(c), r.stays_negative) << r.M << "x" << r.N << " K " << r.K;
    }
  }
}

TEST(SgemmResult, BetaZeroOverwritesNanAndInfinity) {
  const int M = 5, N = 6, K = 7;
  const auto A = Random(M * K, 8), B = Random(K * N, 9);
  std::vector<float> C(M * N, std::nanf("")), zero(M * N, 0.0f);
  C[3] = INFINITY;
  C[4] = -INFINITY;
  cblas_sgemm(CblasRowMajor, kNo, kNo, M, N, K, 1.0f, A.data(), K, B.data(), N, 0.0f, C.data(), N);
  // Beta 0 overwrites NaN and ±infinity with +0 before the product is added, so the model run on a
  // zeroed C gives the expected bits.
  Model(CblasRowMajor, kNo, kNo, M, N, K, 1.0f, A.data(), K, B.data(), N, 0.0f, zero.data(), N);
  EXPECT_TRUE(SameFloats(C, zero));
}

// An inaccessible page: any read of it faults.
class NoAccessPage {
 public:
  // A PROT_NONE mapping of 4096 bytes traps on any access. A failed mmap returns MAP_FAILED, which
  // the test checks.
  NoAccessPage() : page_(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~NoAccessPage() { munmap(page_, 4096); }
  const float* floats() const { return static_cast<const float*>(page_); }

 private:
  void* page_;
};

TEST(SgemmResult, AlphaZeroOrEmptyDepthScalesCWithoutReadingAB) {
  NoAccessPage page;
  ASSERT_NE(page.floats(), MAP_FAILED);
  struct Row {
    float alpha;
    int K;
    float beta;
  } rows[] = {{0.0f, 3, 0.5f}, {-0.0f, 3, 0.0f}, {2.0f, 0, 0.5f}, {2.0f, 0, 1.0f}};
  // A and B point into the no-access page, so each call survives only if neither is read: alpha of
  // ±0 or K = 0 must reduce the call to the beta pass.
  for (const auto& r : rows) {
    std::vector<float> C = {1.0f, -2.0f, std::nanf(""), 4.0f, 5.0f, 6.0f};
    std::vector<float> want = C;
    // This follows the model's beta rule: beta 1 leaves every element as is, NaN included, and
    // beta 0 writes +0.
    for (float& c : want) c = r.beta == 1.0f ? c : r.beta == 0.0f ? 0.0f : c * r.beta;
    cblas_sgemm(CblasRowMajor, kNo, kNo, 2, 3, r.K, r.alpha, page.floats(), r.K, page.floats(), 3,
                r.beta, C.data(), 3);
    EXPECT_TRUE(SameFloats(C, want));
  }
}

TEST(SgemmResult, SingleElementIsOneFusedUpdate) {
  const float a = 0.1f, b = 0.7f, alpha = 3.3f;
  // a * b rounded to float, the value the model's acc holds for K = 1.
  const float product = a * b;
  // C' cancels the rounded alpha * product: only a fused update leaves the
  // rounding error of alpha * product.
  const float c = -(alpha * product);
  // The rounding residual is nonzero, so a fused update and a rounded one differ here.
  ASSERT_NE(std::fma(alpha, product, c), 0.0f);
  for (float beta : {1.0f, 0.5f, 0.0f}) {
    float C = c;
    cblas_sgemm(CblasRowMajor, kNo, kNo, 1, 1, 1, alpha, &a, 1, &b, 1, beta, &C, 1);
    const float scaled = beta == 1.0f ? c : beta == 0.0f ? 0.0f : c * beta;
    EXPECT_EQ(C, std::fma(alpha, product, scaled)) << "beta " << beta;
  }
}

// With entries in [-8, 8], each product is at most 64 in magnitude and any partial sum at most
// 32000 for K = 500, below 2^24. Every float sum is therefore exact whatever the blocking and must
// equal the double sum.
TEST(SgemmResult, SmallIntegersAreExact) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> dist(-8, 8);
  for (int K : {1, 17, 500}) {
    const int M = 19, N = 14;
    std::vector<float> A(M * K), B(K * N), C(M * N, 0.0f);
    for (auto& x : A) x = float(dist(gen));
    for (auto& x : B) x = float(dist(gen));
    // B is N x K row-major and transposed, so op(B)(l, j) is B[j * K + l] with ldb K.
    cblas_sgemm(CblasRowMajor, kNo, kT, M, N, K, 1.0f, A.data(), K, B.data(), K, 0.0f, C.data(), N);
    for (int i = 0; i < M; ++i) {
      for (int j = 0; j < N; ++j) {
        double sum = 0;
        for (int l = 0; l < K; ++l) sum += double(A[i * K + l]) * double(B[j * K + l]);
        ASSERT_EQ(double(C[i * N + j]), sum) << i << "," << j << " K " << K;
      }
    }
  }
}

TEST(SgemmResult, NegativeSizesGiveAnEmptyProduct) {
  std::vector<float> C = {1.0f, 2.0f, 3.0f, 4.0f};
  const float A[4] = {}, B[4] = {};
  // A negative M leaves C untouched, beta included.
  cblas_sgemm(CblasRowMajor, kNo, kNo, -1, 2, 2, 1.0f, A, 2, B, 2, 0.5f, C.data(), 2);
  EXPECT_EQ(C, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  // A negative K with a matching lda still scales C by beta and adds nothing.
  cblas_sgemm(CblasRowMajor, kNo, kNo, 2, 2, -3, 1.0f, A, -3, B, 2, 0.5f, C.data(), 2);
  EXPECT_EQ(C, (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f}));
}

// Expects the model's result while four pool buffers are held, together with the termination
// message on stdout.
TEST(SgemmResult, WorksWithEveryPoolBufferHeld) {
  void* held[4];
  for (auto& h : held) h = vanto_blas_memory_alloc(0);
  for (void* h : held) ASSERT_NE(h, nullptr);
  ::testing::internal::CaptureStdout();
  const bool ok = MatchesModel({CblasRowMajor, kNo, kT, 130, 20, 250, 1.5f, 0.5f});
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (void* h : held) vanto_blas_memory_free(h);
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("BLAS : Program is Terminated."), std::string::npos);
}

// ---- Micro-kernel ------------------------------------------------------------

using KernelFn = int (*)(int64_t, int64_t, int64_t, float, const float*, const float*, float*,
                         int64_t);

// Both kernels on packed operands, against the model of one kernel call.
TEST(SgemmKernel, VectorAndScalarKernelsMatchTheModel) {
  struct Shape {
    int64_t m, n, k;
  } shapes[] = {{23, 7, 5},  {16, 4, 1}, {16, 4, 2}, {16, 4, 3}, {16, 4, 4},
                {48, 12, 9}, {31, 6, 8}, {0, 4, 3},  {5, 0, 3},  {9, 3, 17}};
  for (const auto& s : shapes) {
    // Plain op(a) (m x k, ld m) and op(b) (k x n, ld k) for the model,
    // packed the way the kernel reads them.
    const auto a = Random(size_t(s.m * s.k), 24), b = Random(size_t(s.k * s.n), 25);
    // ldc = m + 3 leaves three padding rows per column that the kernel must leave unchanged, and
    // SameFloats compares them too.
    const int64_t ldc = s.m + 3;
    // Allocates at least one column so that n = 0 still has a C buffer.
    const auto c0 = Random(size_t(ldc * std::max<int64_t>(s.n, 1)), 23);
    std::vector<float> packed_a(a.size()), packed_b(b.size());
    // otcopy4 with k steps and m lanes reads a[i + l * m] as lane i at step l. oncopy4 reads b[l +
    // j * k] as lane j at step l.
    vanto_blas::vanto_sgemm_otcopy4(s.k, s.m, a.data(), s.m, packed_a.data());
    vanto_blas::vanto_sgemm_oncopy4(s.k, s.n, b.data(), s.k, packed_b.data());
    auto want = c0;
    // Beta 1 skips the beta pass. Every shape fits in one row block and one depth block, so the
    // model reduces to one kernel call with the first row block's panel split.
    ModelColumnMajor(
        {s.m, s.n, s.k, 1.25f, 1.0f, a.data(), s.m, false, b.data(), s.k, false, want.data(), ldc});
    for (KernelFn kernel :
         {vanto_blas::vanto_sgemm_kernel_scalar, vanto_blas::vanto_sgemm_kernel_neon}) {
      // The vector kernel runs only when HasVectorFma reports support.
      if (kernel == vanto_blas::vanto_sgemm_kernel_neon && !vanto_blas::HasVectorFma()) continue;
      auto c = c0;
      kernel(s.m, s.n, s.k, 1.25f, packed_a.data(), packed_b.data(), c.data(), ldc);
      EXPECT_TRUE(SameFloats(c, want)) << s.m << "x" << s.n << " k " << s.k;
    }
  }
}

TEST(SgemmKernel, BothKernelsStartOnlyThe16x4TileWithAMultiply) {
  // m = 20, n = 6, k = 2: rows 0-15 x columns 0-3 form the one 16 x 4 tile.
  const int64_t m = 20, n = 6, k = 2;
  const std::vector<float> pa(m * k, -0.0f), pb(n * k, 1.0f);
  for (KernelFn kernel :
       {vanto_blas::vanto_sgemm_kernel_scalar, vanto_blas::vanto_sgemm_kernel_neon}) {
    if (kernel == vanto_blas::vanto_sgemm_kernel_neon && !vanto_blas::HasVectorFma()) continue;
    std::vector<float> c(m * n, -0.0f);
    kernel(m, n, k, 1.0f, pa.data(), pb.data(), c.data(), m);
    for (int64_t j = 0; j < n; ++j) {
      for (int64_t i = 0; i < m; ++i) {
        EXPECT_EQ(std::signbit(c[i + j * m]), i < 16 && j < 4) << i << "," << j;
      }
    }
  }
}

TEST(SgemmKernel, NanInARowOfAReachesOnlyThatRow) {
  const int64_t m = 20, n = 5, k = 6;
  auto a = Random(m * k, 31);
  const auto b = Random(k * n, 32);
  // a is m x k column-major, so this element is row 7 at depth 3.
  a[7 + 3 * m] = std::nanf("");  // row 7, depth 3
  std::vector<float> pa(a.size()), pb(b.size()), c(m * n, 0.0f);
  vanto_blas::vanto_sgemm_otcopy4(k, m, a.data(), m, pa.data());
  vanto_blas::vanto_sgemm_oncopy4(k, n, b.data(), k, pb.data());
  vanto_blas::vanto_sgemm_kernel_aarch64(m, n, k, 1.0f, pa.data(), pb.data(), c.data(), m);
  for (int64_t j = 0; j < n; ++j) {
    // NaN in c(7, j) for every j and nowhere else shows that each output row uses only its own row
    // of a.
    for (int64_t i = 0; i < m; ++i) EXPECT_EQ(std::isnan(c[i + j * m]), i == 7) << i << "," << j;
  }
}

// ---- Checks ------------------------------------------------------------------

TEST(SgemmDeathTest, ChecksArguments) {
  const float A[64] = {}, B[64] = {};
  float C[64] = {};
  // Only natural leading dimensions are accepted: row-major untransposed A needs lda == K.
  EXPECT_DEATH(cblas_sgemm(CblasRowMajor, kNo, kNo, 2, 2, 4, 1.0f, A, 5, B, 2, 0.0f, C, 2),
               "Check failed: lda == K \\(5 vs\\. 4\\)");
  EXPECT_DEATH(cblas_sgemm(CblasRowMajor, kNo, kNo, 2, 2, 4, 1.0f, A, 4, B, 2, 0.0f, nullptr, 2),
               "Check failed: C\n");
  EXPECT_DEATH(
      cblas_sgemm(static_cast<CBLAS_ORDER>(103), kNo, kNo, 2, 2, 4, 1.0f, A, 4, B, 2, 0.0f, C, 2),
      "Check failed: Order == 101 \\|\\| Order == 102");
  EXPECT_DEATH(cblas_sgemm(CblasRowMajor, kNo, static_cast<CBLAS_TRANSPOSE>(113), 2, 2, 4, 1.0f, A,
                           4, B, 2, 0.0f, C, 2),
               "Check failed: TransB == 111 \\|\\| TransB == 112");
  // Column-major transposed A has natural lda K = 4, so only ldc = 2 against M = 3 fails.
  EXPECT_DEATH(cblas_sgemm(CblasColMajor, kT, kNo, 3, 2, 4, 1.0f, A, 4, B, 4, 0.0f, C, 2),
               "Check failed: ldc == M \\(2 vs\\. 3\\)");
}

}  // namespace
