// The single-precision GEMM driver: argument checks, the blocked routines
// (with operands packed here or given packed), the beta pass and the scalar
// form of the micro-kernel.
#include "vanto_blas/vanto_blas_sgemm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vanto_blas/vanto_blas.h"
#include "vanto_blas/vanto_blas_checks.h"
#include "vanto_blas/vanto_memory.h"
#include "vrt/neon.h"

namespace vanto_blas {
namespace {

using std::int64_t;

constexpr int64_t kColumnBlock = 12288;
constexpr int64_t kRowBlock = 128;

// The next block of a dimension with `rest` left: whole blocks while two or
// more remain, then the rest split into two nearly equal parts (the first
// rounded up to a multiple of 4) rather than leaving a thin last block.
int64_t NextBlock(int64_t rest, int64_t block) {
  if (rest >= 2 * block) return block;
  if (rest > block) return ((rest >> 1) + 3) & ~int64_t{3};
  return rest;
}

// Width of the next packed panel of op(b), with `rest` columns left.
int64_t PanelWidth(int64_t rest) {
  if (rest >= 12) return 12;
  if (rest >= 8) return 8;
  if (rest >= 5) return 4;
  return rest;
}

// Operands given already packed in the layout of vanto_sgemm_pack_operand
// (null: packed here, block by block, into the work areas).
struct Prepacked {
  const float* a = nullptr;
  const float* b = nullptr;
};

template <bool kTransA, bool kTransB>
int Blocked(const sgemm_args_t* args, float* packed_a, float* packed_b, Prepacked pre = {}) {
  const int64_t m = args->m, n = args->n, k = args->k;
  const int64_t lda = args->lda, ldb = args->ldb, ldc = args->ldc;
  const float alpha = args->alpha;
  float* const c = args->c;
  if (!(args->beta == 1.0f)) vanto_sgemm_beta(m, n, c, ldc, args->beta);
  if (alpha == 0.0f || k <= 0 || m <= 0 || n <= 0) return 0;

  // The packed block of op(a) rows i0.. by depths l0..: a piece of the
  // prepacked operand, or packed into the A area.
  auto block_a = [&](int64_t i0, int64_t ni, int64_t l0, int64_t nl) -> const float* {
    if (pre.a != nullptr) return pre.a + l0 * m + i0 * nl;
    if (kTransA) {
      vanto_sgemm_oncopy4(nl, ni, args->a + l0 + i0 * lda, lda, packed_a);
    } else {
      vanto_sgemm_otcopy4(nl, ni, args->a + i0 + l0 * lda, lda, packed_a);
    }
    return packed_a;
  };
  // op(b) depths l0.. by columns jj.. into `out`.
  auto pack_b = [&](int64_t jj, int64_t w, int64_t l0, int64_t nl, float* out) {
    if (kTransB) {
      vanto_sgemm_otcopy4(nl, w, args->b + jj + l0 * ldb, ldb, out);
    } else {
      vanto_sgemm_oncopy4(nl, w, args->b + l0 + jj * ldb, ldb, out);
    }
  };

  for (int64_t j0 = 0; j0 < n; j0 += kColumnBlock) {
    const int64_t nj = std::min(n - j0, kColumnBlock);
    for (int64_t l0 = 0, nl = 0; l0 < k; l0 += nl) {
      nl = vanto_sgemm_depth_block(k - l0);
      int64_t ni = NextBlock(m, kRowBlock);
      const float* a_block = block_a(0, ni, l0, nl);
      const float* b_block = packed_b;
      if (pre.b != nullptr) {
        // The whole column block is packed already: one call per row block
        // (the same per-element arithmetic as a call per panel).
        b_block = pre.b + l0 * n + j0 * nl;
        vanto_sgemm_kernel_aarch64(ni, nj, nl, alpha, a_block, b_block, c + j0 * ldc, ldc);
      } else {
        // With more row blocks to come, the panels of the column block stay
        // side by side in the B area (together they are the packed format
        // of all nj columns); otherwise each panel is used once.
        const bool keep_panels = m > kRowBlock;
        for (int64_t jj = j0, w = 0; jj < j0 + nj; jj += w) {
          w = PanelWidth(j0 + nj - jj);
          float* panel = packed_b + (keep_panels ? nl * (jj - j0) : 0);
          pack_b(jj, w, l0, nl, panel);
          vanto_sgemm_kernel_aarch64(ni, w, nl, alpha, a_block, panel, c + jj * ldc, ldc);
        }
      }
      for (int64_t i0 = ni; i0 < m; i0 += ni) {
        ni = NextBlock(m - i0, kRowBlock);
        a_block = block_a(i0, ni, l0, nl);
        vanto_sgemm_kernel_aarch64(ni, nj, nl, alpha, a_block, b_block, c + i0 + j0 * ldc, ldc);
      }
    }
  }
  return 0;
}

using BlockedRoutine = int (*)(const sgemm_args_t*, float*, float*);

// Indexed by (a transposed) + 2 * (b transposed).
constexpr BlockedRoutine gemm[4] = {vanto_sgemm_nn, vanto_sgemm_tn, vanto_sgemm_nt, vanto_sgemm_tt};

using Kernel = int (*)(int64_t, int64_t, int64_t, float, const float*, const float*, float*,
                       int64_t);

// Where lane r of a packed block of R lanes over L steps starts, and how far
// apart its consecutive steps are.
struct Lane {
  int64_t start;
  int64_t stride;
};

Lane PackedLane(int64_t R, int64_t L, int64_t r) {
  if (r < (R & ~int64_t{3})) return {(r & ~int64_t{3}) * L + (r & 3), 4};
  if (r < (R & ~int64_t{1})) return {(R & ~int64_t{3}) * L + (r & 1), 2};
  return {(R & ~int64_t{1}) * L, 1};
}

}  // namespace

int vanto_sgemm_nn(const sgemm_args_t* args, float* packed_a, float* packed_b) {
  return Blocked<false, false>(args, packed_a, packed_b);
}
int vanto_sgemm_tn(const sgemm_args_t* args, float* packed_a, float* packed_b) {
  return Blocked<true, false>(args, packed_a, packed_b);
}
int vanto_sgemm_nt(const sgemm_args_t* args, float* packed_a, float* packed_b) {
  return Blocked<false, true>(args, packed_a, packed_b);
}
int vanto_sgemm_tt(const sgemm_args_t* args, float* packed_a, float* packed_b) {
  return Blocked<true, true>(args, packed_a, packed_b);
}

int vanto_sgemm_beta(int64_t m, int64_t n, float* c, int64_t ldc, float beta) {
  if (m <= 0) return 0;
  for (int64_t j = 0; j < n; ++j) {
    float* col = c + j * ldc;
    if (beta == 0.0f) {
      std::memset(col, 0, static_cast<std::size_t>(m) * sizeof(float));
    } else {
      for (int64_t i = 0; i < m; ++i) col[i] *= beta;
    }
  }
  return 0;
}

int vanto_sgemm_kernel_scalar(int64_t m, int64_t n, int64_t k, float alpha, const float* packed_a,
                              const float* packed_b, float* c, int64_t ldc) {
  const int64_t main_rows = m & ~int64_t{15};
  const int64_t wide_rows = m & ~int64_t{3};
  const int64_t wide_columns = n & ~int64_t{3};
  for (int64_t j = 0; j < n; ++j) {
    const Lane lb = PackedLane(n, k, j);
    for (int64_t i = 0; i < m; ++i) {
      const Lane la = PackedLane(m, k, i);
      const float* a = packed_a + la.start;
      const float* b = packed_b + lb.start;
      float sum = 0.0f;
      if (i >= wide_rows || j >= wide_columns) {
        // A narrow block: four partial sums, step l into sum l mod 4.
        float part[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int64_t l = 0; l < k; ++l) {
          part[l & 3] = std::fma(a[l * la.stride], b[l * lb.stride], part[l & 3]);
        }
        sum = (part[0] + part[1]) + (part[2] + part[3]);
      } else {
        int64_t l = 0;
        if (i < main_rows && k >= 2) {
          sum = a[0] * b[0];
          l = 1;
        }
        for (; l < k; ++l) sum = std::fma(a[l * la.stride], b[l * lb.stride], sum);
      }
      float& out = c[i + j * ldc];
      out = std::fma(alpha, sum, out);
    }
  }
  return 0;
}

bool HasVectorFma() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return true;
#endif
}

int vanto_sgemm_kernel_aarch64(int64_t m, int64_t n, int64_t k, float alpha, const float* packed_a,
                               const float* packed_b, float* c, int64_t ldc) {
  static const Kernel kernel = HasVectorFma() ? vanto_sgemm_kernel_neon : vanto_sgemm_kernel_scalar;
  return kernel(m, n, k, alpha, packed_a, packed_b, c, ldc);
}

int64_t vanto_sgemm_depth_block(int64_t rest) { return NextBlock(rest, 240); }

}  // namespace vanto_blas

namespace {

// Runs the blocked product of `args` (a transposed when ta, b when tb) with
// a work buffer from the pool, or with a private one while every pool buffer
// is held.
void RunBlocked(const vanto_blas::sgemm_args_t& args, bool ta, bool tb,
                vanto_blas::Prepacked pre = {}) {
  void* work = vanto_blas_memory_alloc(0);
  void* private_work = nullptr;
  if (work == nullptr) {
    private_work = std::malloc(vanto_blas::kBufferSize);
    VANTO_CHECK(private_work != nullptr) << "no memory for the GEMM work area";
    work = private_work;
  }
  float* const area_a = static_cast<float*>(work);
  float* const area_b = area_a + vanto_blas::kPackedAFloats;
  using vanto_blas::Blocked;
  if (pre.a == nullptr && pre.b == nullptr) {
    vanto_blas::gemm[ta + 2 * tb](&args, area_a, area_b);
  } else if (ta) {
    tb ? Blocked<true, true>(&args, area_a, area_b, pre)
       : Blocked<true, false>(&args, area_a, area_b, pre);
  } else {
    tb ? Blocked<false, true>(&args, area_a, area_b, pre)
       : Blocked<false, false>(&args, area_a, area_b, pre);
  }
  if (private_work != nullptr) {
    std::free(private_work);
  } else {
    vanto_blas_memory_free(work);
  }
}

// The checks of one operand: a known order and transpose code, and a
// leading dimension equal to the natural width of the stored matrix:
// `across` when a row-major operand is stored as it enters the product (or
// a column-major one transposed), `along` otherwise.
#define VANTO_BLAS_CHECK_OPERAND(Trans, ld, across, along) \
  do {                                                     \
    VANTO_CHECK(Order == 101 || Order == 102);             \
    VANTO_CHECK(Trans == 111 || Trans == 112);             \
    if ((Order == 101) == (Trans == 111)) {                \
      VANTO_CHECK_EQ(ld, across);                          \
    } else {                                               \
      VANTO_CHECK_EQ(ld, along);                           \
    }                                                      \
  } while (false)

// ldc: the natural width of C.
#define VANTO_BLAS_CHECK_LDC() \
  do {                         \
    if (Order == 101) {        \
      VANTO_CHECK_EQ(ldc, N);  \
    } else {                   \
      VANTO_CHECK_EQ(ldc, M);  \
    }                          \
  } while (false)

// The column-major record of a call. A row-major product is the
// column-major product of the transposes over the same memory:
// C^T = op(B)^T * op(A)^T.
vanto_blas::sgemm_args_t Record(bool row_major, int M, int N, int K, float alpha, const float* A,
                                int lda, const float* B, int ldb, float beta, float* C, int ldc) {
  vanto_blas::sgemm_args_t args{};
  args.a = row_major ? B : A;
  args.b = row_major ? A : B;
  args.c = C;
  args.alpha = alpha;
  args.beta = beta;
  args.m = row_major ? N : M;
  args.n = row_major ? M : N;
  args.k = K;
  args.lda = row_major ? ldb : lda;
  args.ldb = row_major ? lda : ldb;
  args.ldc = ldc;
  return args;
}

// C := alpha * op(A) * op(B) + beta * C with op(A) (`a_is_packed`) or op(B)
// given packed and `other`, the other operand, stored with leading
// dimension `ld`, transposed when `trans`.
void RunPacked(bool row_major, bool a_is_packed, bool trans, int M, int N, int K, float alpha,
               const float* packed, const float* other, int ld, float beta, float* C, int ldc) {
  const vanto_blas::sgemm_args_t args =
      Record(row_major, M, N, K, alpha, a_is_packed ? nullptr : other, a_is_packed ? 0 : ld,
             a_is_packed ? other : nullptr, a_is_packed ? ld : 0, beta, C, ldc);
  const bool record_a_packed = args.a == nullptr;
  vanto_blas::Prepacked pre;
  (record_a_packed ? pre.a : pre.b) = packed;
  RunBlocked(args, !record_a_packed && trans, record_a_packed && trans, pre);
}

}  // namespace

extern "C" void vanto_f32_sgemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB,
                                int M, int N, int K, float alpha, const float* A, int lda,
                                const float* B, int ldb, float beta, float* C, int ldc) {
  VANTO_BLAS_CHECK_GEMM_ARGUMENTS();
  const bool row_major = Order == CblasRowMajor;
  const vanto_blas::sgemm_args_t args =
      Record(row_major, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  const int ta = (row_major ? TransB : TransA) == CblasTrans;
  const int tb = (row_major ? TransA : TransB) == CblasTrans;

  RunBlocked(args, ta, tb);
}

extern "C" void vanto_f32_sgemm_pack_a(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int K,
                                       const float* A, int lda, float* Packed) {
  VANTO_CHECK(Packed);
  // Row-major 111 stores M rows of K; column-major 111 stores K columns of M.
  VANTO_BLAS_CHECK_OPERAND(TransA, lda, K, M);
  if (M <= 0 || K <= 0) return;
  // Lane i of op(A) at depth l: the rows of op(A) are contiguous along the
  // depth in row-major 111 and column-major 112.
  const bool lanes_contiguous = (Order == CblasRowMajor) == (TransA == CblasTrans);
  vanto_blas::vanto_sgemm_pack_operand(M, K, A, lda, lanes_contiguous, Packed);
}

extern "C" void vanto_f32_sgemm_pack_b(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransB, int N, int K,
                                       const float* B, int ldb, float* Packed) {
  VANTO_CHECK(Packed);
  VANTO_BLAS_CHECK_OPERAND(TransB, ldb, N, K);
  if (N <= 0 || K <= 0) return;
  const bool lanes_contiguous = (Order == CblasRowMajor) != (TransB == CblasTrans);
  vanto_blas::vanto_sgemm_pack_operand(N, K, B, ldb, lanes_contiguous, Packed);
}

extern "C" void vanto_f32_sgemm_packed_a(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransB, int M, int N,
                                         int K, float alpha, const float* PackedA, const float* B,
                                         int ldb, float beta, float* C, int ldc) {
  VANTO_CHECK(C);
  VANTO_BLAS_CHECK_OPERAND(TransB, ldb, N, K);
  VANTO_BLAS_CHECK_LDC();
  RunPacked(Order == CblasRowMajor, true, TransB == CblasTrans, M, N, K, alpha, PackedA, B, ldb,
            beta, C, ldc);
}

extern "C" void vanto_f32_sgemm_packed_b(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, int M, int N,
                                         int K, float alpha, const float* A, int lda,
                                         const float* PackedB, float beta, float* C, int ldc) {
  VANTO_CHECK(C);
  VANTO_BLAS_CHECK_OPERAND(TransA, lda, K, M);
  VANTO_BLAS_CHECK_LDC();
  RunPacked(Order == CblasRowMajor, false, TransA == CblasTrans, M, N, K, alpha, PackedB, A, lda,
            beta, C, ldc);
}
