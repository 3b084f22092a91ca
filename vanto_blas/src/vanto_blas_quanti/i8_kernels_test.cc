/*
 * Checks every int8-to-int32 GEMM entry point against the exact Oracle product, across tile edges,
 * depth remainders, wrapping sums, degenerate sizes and the dispatch thresholds. Kernels with
 * three different call signatures are adapted into one KernelFn, so a single table, AllKernels,
 * drives every loop. Each entry's stored layouts and Update kind tell Expected which reference
 * formula applies. ExpectExact builds seeded random operands and computes the expected C from the
 * prior C before the kernel updates it in place, then compares. A fixture installs an allocation
 * hook that refuses one chosen allocation, which drives the fallback paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "i8_blocking.h"
#include "i8_kernels.h"
#include "quanti_test_support.h"
#include "support/capture.h"
#include "vanto_blas/vanto_blas_quanti.h"

namespace vanto_blas_quanti {
namespace {

using quanti_test::GuardedBytes;
using quanti_test::Oracle;
using quanti_test::RandomBytes;
using quanti_test::RandomInt32;

// What a kernel does with beta, alpha and the prior C.
enum class Update {
  kBeta,        // C = A'.B' + beta.C
  kOverwrite,   // C = A'.B'
  kAlphaBeta,   // C = beta.C + alpha.A'.B'
};

using KernelFn = std::function<void(int M, int N, int K, int alpha, const int8_t* A,
                                    const int8_t* B, int32_t* C, int beta)>;

// One table entry. trans_a and trans_b give the stored layouts handed to Oracle, update picks the
// reference formula, and single_row marks kernels that are only run with M equal to 1.
struct Kernel {
  std::string name;
  bool trans_a;
  bool trans_b;
  Update update;
  bool single_row;
  KernelFn fn;
};

// Kernels that already take alpha and beta as int are stored as they are.
KernelFn Full(void (*f)(int, int, int, int, const int8_t*, const int8_t*, int32_t*, int)) {
  return f;
}
// Adapter for kernels without alpha or beta: both values are dropped, which is why these entries
// are marked kOverwrite.
KernelFn Overwrite(void (*f)(int, int, int, const int8_t*, const int8_t*, int32_t*)) {
  return [f](int M, int N, int K, int, const int8_t* A, const int8_t* B, int32_t* C, int) {
    f(M, N, K, A, B, C);
  };
}
// Adapter for the int8_t-scaled entry points. Every alpha and beta used by the tests (-2, -1, 0,
// 1, 2, 3, 5) fits int8_t, so the narrowing leaves them unchanged.
KernelFn Entry(void (*f)(int, int, int, int8_t, const int8_t*, const int8_t*, int8_t, int32_t*)) {
  return [f](int M, int N, int K, int alpha, const int8_t* A, const int8_t* B, int32_t* C,
             int beta) {
    f(M, N, K, static_cast<int8_t>(alpha), A, B, static_cast<int8_t>(beta), C);
  };
}

// Built once on first use and shared by every test; Find searches it by name.
const std::vector<Kernel>& AllKernels() {
  static const std::vector<Kernel> kernels = {
      {"nn_instrics", false, false, Update::kBeta, false,
       Full(vanto_i8_i32_gemm_nn_instrics_kernel)},
      {"nn_assmble", false, false, Update::kBeta, false, Full(vanto_i8_i32_gemm_nn_assmble_kernel)},
      {"nn_cache", false, false, Update::kBeta, false, Full(vanto_i8_i32_gemm_nn_cache_kernel)},
      {"nn_m1", false, false, Update::kOverwrite, true, Overwrite(vanto_i8_i32_gemm_nn_m1_kernel)},
      {"nt_instrics", false, true, Update::kBeta, false,
       Full(vanto_i8_i32_gemm_nt_instrics_kernel)},
      {"nt_assmble", false, true, Update::kBeta, false, Full(vanto_i8_i32_gemm_nt_assmble_kernel)},
      {"nt_cache", false, true, Update::kBeta, false, Full(vanto_i8_i32_gemm_nt_cache_kernel)},
      {"nt_m1", false, true, Update::kOverwrite, true, Overwrite(vanto_i8_i32_gemm_nt_m1_kernel)},
      {"tn_instrics", true, false, Update::kBeta, false,
       Full(vanto_i8_i32_gemm_tn_instrics_kernel)},
      {"tn_assmble", true, false, Update::kOverwrite, false,
       Overwrite(vanto_i8_i32_gemm_tn_assmble_kernel)},
      {"tn_cache", true, false, Update::kOverwrite, false,
       Overwrite(vanto_i8_i32_gemm_tn_cache_kernel)},
      {"tt_instrics", true, true, Update::kAlphaBeta, false,
       Full(vanto_i8_i32_gemm_tt_instrics_kernel)},
      {"tt_assmble", true, true, Update::kAlphaBeta, false,
       Full(vanto_i8_i32_gemm_tt_assmble_kernel)},
      {"tt_kernel", true, true, Update::kBeta, false, Full(vanto_i8_i32_gemm_tt_kernel)},
      {"nn_aarch64", false, false, Update::kBeta, false, Entry(vanto_i8_i32_gemm_nn_aarch64)},
      {"nt_aarch64", false, true, Update::kBeta, false, Entry(vanto_i8_i32_gemm_nt_aarch64)},
      {"tn_aarch64", true, false, Update::kBeta, false, Entry(vanto_i8_i32_gemm_tn_aarch64)},
      {"tt_aarch64", true, true, Update::kAlphaBeta, false, Entry(vanto_i8_i32_gemm_tt_aarch64)},
      {"nn_neon", false, false, Update::kBeta, false, Entry(vanto_i8_i32_gemm_nn_neon)},
      {"nt_neon", false, true, Update::kBeta, false, Entry(vanto_i8_i32_gemm_nt_neon)},
      {"tn_neon", true, false, Update::kBeta, false, Entry(vanto_i8_i32_gemm_tn_neon)},
      {"tt_neon", true, true, Update::kBeta, false, Entry(vanto_i8_i32_gemm_tt_neon)},
  };
  return kernels;
}

// Maps the update kind onto Oracle's alpha and beta: alpha counts only for kAlphaBeta, and beta is
// zeroed for kOverwrite. For example, a kBeta kernel run with alpha 2 and beta 5 is expected to
// give A'.B' + 5.C, because it ignores alpha. Negative K is clamped to an empty depth.
std::vector<int32_t> Expected(const Kernel& k, int M, int N, int K, int alpha,
                              const std::vector<int8_t>& A, const std::vector<int8_t>& B,
                              int beta, const std::vector<int32_t>& C) {
  const int64_t a = k.update == Update::kAlphaBeta ? alpha : 1;
  const int64_t b = k.update == Update::kOverwrite ? 0 : beta;
  return Oracle(k.trans_a, k.trans_b, M, N, std::max(K, 0), a, A.data(), B.data(), b, C);
}

// Runs the kernel on random data and compares C with the oracle.
void ExpectExact(const Kernel& k, int M, int N, int K, int alpha, int beta, uint32_t seed) {
  // Seeded per call, so the shape printed on failure identifies data that can be reproduced.
  std::mt19937 rng(seed);
  // A negative K gives empty A and B, matching the clamp in Expected.
  const int depth = std::max(K, 0);
  const auto A = RandomBytes<int8_t>(static_cast<std::size_t>(M) * depth, rng);
  const auto B = RandomBytes<int8_t>(static_cast<std::size_t>(depth) * N, rng);
  auto C = RandomInt32(static_cast<std::size_t>(M) * N, rng);
  // Must run before the kernel call, because the kernel updates C in place.
  const auto want = Expected(k, M, N, K, alpha, A, B, beta, C);
  k.fn(M, N, K, alpha, A.data(), B.data(), C.data(), beta);
  // ASSERT only returns from this helper; the calling loop goes on with the later cases.
  ASSERT_EQ(C, want) << k.name << " M=" << M << " N=" << N << " K=" << K << " beta=" << beta;
}

struct Shape {
  int M, N, K;
};

// Every region of every tile shape: partial row blocks, column edges,
// depth remainders of 1 to 7, K below one step.
const Shape kShapes[] = {{5, 13, 6}, {3, 8, 7},  {3, 6, 9},   {7, 13, 6}, {6, 7, 5},
                         {1, 1, 1},  {4, 8, 4},  {9, 17, 33}, {8, 16, 3}, {2, 3, 2},
                         {12, 24, 17}, {1, 19, 23}, {11, 9, 16}};

// Runs 22 kernels x 13 shapes x 3 betas x 2 alphas. The seed grows on every call, so no two cases
// share data.
TEST(I8KernelTest, EveryKernelIsExactOnEveryRegion) {
  uint32_t seed = 1;
  for (const Kernel& k : AllKernels()) {
    for (const Shape& s : kShapes) {
      // Single-row kernels keep N and K but take only one row.
      const int M = k.single_row ? 1 : s.M;
      for (int beta : {0, -1, 5}) {
        for (int alpha : {1, 2}) ExpectExact(k, M, s.N, s.K, alpha, beta, seed++);
      }
    }
  }
}

TEST(I8KernelTest, SumsWrapModulo2To32) {
  const int K = 131073;  // 131073 * 16384 = 2^31 + 16384
  // With beta 0 the initial 7s are discarded. The true sum 2^31 + 16384 minus 2^32 gives INT32_MIN
  // + 16384, the value every entry must hold.
  const int32_t wrapped = static_cast<int32_t>(INT32_MIN + 16384);
  for (const Kernel& k : AllKernels()) {
    const int M = k.single_row ? 1 : 5, N = 9;
    const std::vector<int8_t> A(static_cast<std::size_t>(M) * K, -128);
    const std::vector<int8_t> B(static_cast<std::size_t>(K) * N, -128);
    std::vector<int32_t> C(static_cast<std::size_t>(M) * N, 7);
    k.fn(M, N, K, 1, A.data(), B.data(), C.data(), 0);
    for (int32_t c : C) ASSERT_EQ(c, wrapped) << k.name;
  }
}

// The kernel reads A and B through GuardedBytes copies rather than through the vectors. With beta
// 1 the initial 3s are added to the product, so C must also be read correctly.
TEST(I8KernelTest, NoKernelReadsPastItsOperands) {
  uint32_t seed = 100;
  for (const Kernel& k : AllKernels()) {
    for (const Shape& s : {Shape{7, 13, 11}, Shape{5, 9, 6}, Shape{13, 11, 3}}) {
      const int M = k.single_row ? 1 : s.M;
      std::mt19937 rng(seed++);
      const auto A = RandomBytes<int8_t>(static_cast<std::size_t>(M) * s.K, rng);
      const auto B = RandomBytes<int8_t>(static_cast<std::size_t>(s.K) * s.N, rng);
      const GuardedBytes guarded_a(A), guarded_b(B);
      std::vector<int32_t> C(static_cast<std::size_t>(M) * s.N, 3);
      const auto want = Expected(k, M, s.N, s.K, 1, A, B, 1, C);
      k.fn(M, s.N, s.K, 1, guarded_a.data(), guarded_b.data(), C.data(), 1);
      EXPECT_EQ(C, want) << k.name;
    }
  }
}

TEST(I8KernelTest, DegenerateSizes) {
  for (const Kernel& k : AllKernels()) {
    const int M = k.single_row ? 1 : 3;
    // Sixteen zero bytes serve as both operands; with K at or below zero, no depth value should be
    // used.
    const int8_t operand[16] = {};
    // K 0 and K < 0: the beta update alone (zeros for the overwriting kernels).
    for (int K : {0, -3}) {
      std::vector<int32_t> C = {1, -2, 3, 4, 5, 6, 7, 8, 9};
      std::vector<int32_t> want = C;
      // Example with beta -2: the entries 1 and -2 become -2 and 4. kAlphaBeta kernels give the
      // same result, since the product is empty.
      for (int32_t& c : want) c = k.update == Update::kOverwrite ? 0 : c * -2;
      k.fn(M, 3, K, 1, operand, operand, C.data(), -2);
      // Single-row kernels write only the first row, so both vectors are cut to M x 3 entries
      // before comparing.
      want.resize(static_cast<std::size_t>(M) * 3);
      C.resize(want.size());
      EXPECT_EQ(C, want) << k.name << " K=" << K;
    }
    // M or N <= 0: C untouched.
    for (const Shape& s : {Shape{-1, 3, 2}, Shape{0, 3, 2}, Shape{3, 0, 2}, Shape{3, -1, 2}}) {
      std::vector<int32_t> C(9, 42);
      // beta 3 would turn 42 into 126 if any entry were written.
      k.fn(s.M, s.N, s.K, 1, operand, operand, C.data(), 3);
      EXPECT_EQ(C, std::vector<int32_t>(9, 42)) << k.name;
    }
  }
}

// X has N = 5 rows and is multiplied by v of length K. y starts at 99, so with K 0 the kernel must
// still store zeros for the test to pass.
TEST(I8KernelTest, ColumnMajorMatrixVectorKernel) {
  std::mt19937 rng(7);
  for (int K : {0, 3, 8, 13, 20}) {
    const int N = 5;
    const auto X = RandomBytes<int8_t>(static_cast<std::size_t>(N) * K, rng);
    const auto v = RandomBytes<int8_t>(static_cast<std::size_t>(K), rng);
    std::vector<int32_t> y(N, 99);
    vanto_i8_i32_colmajor_nn_m1_kernel(N, 1, K, X.data(), v.data(), y.data());
    EXPECT_EQ(y, Oracle(false, false, N, 1, K, 1, X.data(), v.data(), 0,
                        std::vector<int32_t>(N, 0)));
  }
}

// Readable names make EXPECT_STREQ print which choice was made; "?" covers values outside the four
// cases.
const char* Name(KernelChoice c) {
  switch (c) {
    case KernelChoice::kIntrinsics: return "intrinsics";
    case KernelChoice::kAssembly: return "assembly";
    case KernelChoice::kSingleRow: return "single-row";
    case KernelChoice::kCacheBlocked: return "cache";
  }
  return "?";
}

TEST(I8KernelTest, DispatchRules) {
  struct Case {
    KernelChoice (*choose)(int, int, int);
    int M, N, K;
    KernelChoice want;
  };
  // For the tn rows, ChooseTnKernel needs M > 210, K > 150, N > 180 and M + N + K > 650. The shape
  // 211, 181, 151 passes the first three but sums to 543, so it stays on assembly. The shape 211,
  // 300, 151 sums to 662 and is cache-blocked.
  const Case cases[] = {
      {ChooseNnKernel, 1, 16, 16, KernelChoice::kSingleRow},
      {ChooseNnKernel, 1, 7, 16, KernelChoice::kIntrinsics},
      {ChooseNnKernel, 116, 255, 300, KernelChoice::kAssembly},  // N not above 255
      {ChooseNnKernel, 116, 256, 300, KernelChoice::kCacheBlocked},  // 256 > 255, 672 > 670
      {ChooseNnKernel, 116, 257, 300, KernelChoice::kCacheBlocked},
      {ChooseNnKernel, 116, 257, 149, KernelChoice::kAssembly},
      {ChooseTnKernel, 3, 100, 100, KernelChoice::kIntrinsics},
      {ChooseTnKernel, 4, 8, 4, KernelChoice::kAssembly},
      {ChooseTnKernel, 211, 181, 151, KernelChoice::kAssembly},
      {ChooseTnKernel, 211, 300, 151, KernelChoice::kCacheBlocked},
      {ChooseTnKernel, 300, 200, 200, KernelChoice::kCacheBlocked},
      {ChooseNtKernel, 171, 141, 111, KernelChoice::kAssembly},
      {ChooseNtKernel, 1, 9, 8, KernelChoice::kSingleRow},
      {ChooseNtKernel, 1, 3, 8, KernelChoice::kIntrinsics},
      {ChooseNtKernel, 5, 9, 7, KernelChoice::kIntrinsics},
      {ChooseNtKernel, 200, 200, 200, KernelChoice::kCacheBlocked},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(Name(c.choose(c.M, c.N, c.K)), Name(c.want))
        << c.M << " " << c.N << " " << c.K;
  }
}

// A missing name throws with the name as its message, which fails the test that asked for it.
const Kernel& Find(const std::string& name) {
  for (const Kernel& k : AllKernels())
    if (k.name == name) return k;
  throw std::runtime_error(name);
}

// Each shape matches a kCacheBlocked row of DispatchRules, so the neon entries reach their blocked
// paths. tt_neon reaches it through the transposing tt_kernel.
TEST(I8KernelTest, CacheBlockedProductsThroughTheDispatchers) {
  ExpectExact(Find("nn_neon"), 116, 257, 300, 1, -1, 11);
  ExpectExact(Find("nt_neon"), 200, 200, 200, 1, -1, 12);
  ExpectExact(Find("tn_neon"), 211, 300, 151, 1, -1, 13);
  ExpectExact(Find("tn_neon"), 300, 200, 200, 1, 5, 14);
  ExpectExact(Find("tt_neon"), 203, 171, 181, 1, -1, 15);  // nt cache-blocked
}

TEST(I8KernelTest, CacheBlockedProductsWithManyBlocks) {
  // Several row and column blocks and depth pieces with padded last pieces.
  ExpectExact(Find("nn_cache"), 132, 300, 1402, 1, 3, 21);
  ExpectExact(Find("nt_cache"), 211, 301, 2731, 1, -1, 22);
}

TEST(I8KernelTest, TnCacheShortLastRowBlockOverStaleBytes) {
  // Row blocks of 52 x 4 + 4 and depth pieces of 700, 700 and 2: the padded
  // depth of the last A piece holds bytes of earlier blocks.
  BlockParams p{};
  // TnCacheBlocked sizes its L2 blocks from the rounded-down M and N, here 212 and 184. This
  // assert confirms the 52-row blocks the test depends on.
  FindL2BlockSizes_nn(212, 184, 1402, &p);
  ASSERT_EQ(p.l2_m, 52);
  ExpectExact(Find("tn_neon"), 212, 184, 1402, 1, -1, 31);
  // tn_cache takes no beta and overwrites C, so beta 0 matches its kOverwrite entry.
  ExpectExact(Find("tn_cache"), 212, 184, 1402, 1, 0, 32);
}

// Refuses the allocation number g_refuse (1-based) after it is armed.
int g_refuse = 0;
// Counts the allocations seen by the hook since the last Arm.
int g_seen = 0;
// Answers false only on call number g_refuse; every other call is allowed.
bool RefuseNth(std::size_t) { return ++g_seen != g_refuse; }

// TearDown removes the hook even after a failed assertion, so later tests allocate normally.
class I8KernelAllocTest : public ::testing::Test {
 protected:
  // The counters are reset before the hook is installed, so counting starts from the first
  // allocation after arming.
  void Arm(int nth) {
    g_refuse = nth;
    g_seen = 0;
    SetAllocHookForTest(RefuseNth);
  }
  void TearDown() override { SetAllocHookForTest(nullptr); }
};

TEST_F(I8KernelAllocTest, MissingABufferIsReportedAndTheProductStaysExact) {
  // The first allocation is refused (the A buffer, by this test's name). The message goes to
  // stdout, while ExpectExact still demands the exact product from the fallback.
  Arm(1);
  const std::string out =
      vrt_testing::CaptureStdout([] { ExpectExact(Find("nn_neon"), 116, 257, 300, 1, -1, 41); });
  EXPECT_EQ(out, "malloc error\n");
  // Re-arming resets the count for the second kernel.
  Arm(1);
  EXPECT_EQ(vrt_testing::CaptureStdout(
                [] { ExpectExact(Find("tn_cache"), 20, 24, 30, 1, 0, 42); }),
            "malloc error\n");
}

TEST_F(I8KernelAllocTest, MissingBBufferFallsBackSilently) {
  // Refusing the second allocation must give the same exact product, with nothing printed.
  Arm(2);
  const std::string out = vrt_testing::CaptureStdout([] {
    ExpectExact(Find("nn_cache"), 20, 24, 30, 1, -1, 43);
  });
  EXPECT_EQ(out, "");
  Arm(2);
  EXPECT_EQ(vrt_testing::CaptureStdout(
                [] { ExpectExact(Find("nt_cache"), 20, 24, 30, 1, 2, 44); }),
            "");
}

TEST_F(I8KernelAllocTest, MissingTransposeBufferFallsBackToTheTtKernel) {
  // tt_kernel's only allocation is its transposed copy of A; refusing it sends the call to the tt
  // intrinsics kernel.
  Arm(1);
  ExpectExact(Find("tt_neon"), 9, 10, 11, 1, -1, 45);
  // Exactly one allocation was seen, so the fallback asked for no memory of its own.
  EXPECT_EQ(g_seen, 1);
}

}  // namespace
}  // namespace vanto_blas_quanti
