// The single-precision GEMM driver: argument checks, the blocked routines,
// the beta pass and the packing routines.
#include "vanto_blas/vanto_blas_sgemm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vanto_blas/neon_transpose.h"
#include "vanto_blas/vanto_blas.h"
#include "vanto_blas/vanto_blas_checks.h"
#include "vanto_blas/vanto_memory.h"
#include "vrt/neon.h"

namespace vanto_blas {
namespace {

using std::int64_t;

constexpr int64_t kColumnBlock = 12288;
constexpr int64_t kDepthBlock = 240;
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

template <bool kTransA, bool kTransB>
int Blocked(const sgemm_args_t* args, float* packed_a, float* packed_b) {
  const int64_t m = args->m, n = args->n, k = args->k;
  const int64_t lda = args->lda, ldb = args->ldb, ldc = args->ldc;
  const float alpha = args->alpha;
  float* const c = args->c;
  if (!(args->beta == 1.0f)) vanto_sgemm_beta(m, n, c, ldc, args->beta);
  if (alpha == 0.0f || k <= 0 || m <= 0 || n <= 0) return 0;

  // op(a) rows i0.. by depths l0.. into the A area.
  auto pack_a = [&](int64_t i0, int64_t ni, int64_t l0, int64_t nl) {
    if (kTransA) {
      vanto_sgemm_oncopy4(nl, ni, args->a + l0 + i0 * lda, lda, packed_a);
    } else {
      vanto_sgemm_otcopy4(nl, ni, args->a + i0 + l0 * lda, lda, packed_a);
    }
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
      nl = NextBlock(k - l0, kDepthBlock);
      int64_t ni = NextBlock(m, kRowBlock);
      pack_a(0, ni, l0, nl);
      // With more row blocks to come, the panels of the column block stay
      // side by side in the B area (together they are the packed format of
      // all nj columns); otherwise each panel is used once.
      const bool keep_panels = m > kRowBlock;
      for (int64_t jj = j0, w = 0; jj < j0 + nj; jj += w) {
        w = PanelWidth(j0 + nj - jj);
        float* panel = packed_b + (keep_panels ? nl * (jj - j0) : 0);
        pack_b(jj, w, l0, nl, panel);
        vanto_sgemm_kernel_aarch64(ni, w, nl, alpha, packed_a, panel, c + jj * ldc, ldc);
      }
      for (int64_t i0 = ni; i0 < m; i0 += ni) {
        ni = NextBlock(m - i0, kRowBlock);
        pack_a(i0, ni, l0, nl);
        vanto_sgemm_kernel_aarch64(ni, nj, nl, alpha, packed_a, packed_b, c + i0 + j0 * ldc, ldc);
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

int vanto_sgemm_oncopy4(int64_t m, int64_t n, const float* a, int64_t lda, float* out) {
  for (int64_t g = 0; g < n / 4; ++g, out += 4 * m) {
    const float* c0 = a + 4 * g * lda;
    const float* c1 = c0 + lda;
    const float* c2 = c1 + lda;
    const float* c3 = c2 + lda;
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      // 4 steps of 4 columns become 4 steps of 4 lanes.
      float32x4_t v[4] = {vld1q_f32(c0 + i), vld1q_f32(c1 + i), vld1q_f32(c2 + i),
                          vld1q_f32(c3 + i)};
      Transpose4x4(v);
      for (int s = 0; s < 4; ++s) vst1q_f32(out + 4 * (i + s), v[s]);
    }
    for (; i < m; ++i) {
      float* o = out + 4 * i;
      o[0] = c0[i];
      o[1] = c1[i];
      o[2] = c2[i];
      o[3] = c3[i];
    }
  }
  const float* rest = a + (n & ~int64_t{3}) * lda;
  if (n & 2) {
    for (int64_t i = 0; i < m; ++i) {
      out[2 * i] = rest[i];
      out[2 * i + 1] = rest[i + lda];
    }
    out += 2 * m;
    rest += 2 * lda;
  }
  if (n & 1) {
    for (int64_t i = 0; i < m; ++i) out[i] = rest[i];
  }
  return 0;
}

int vanto_sgemm_otcopy4(int64_t m, int64_t n, const float* a, int64_t lda, float* out) {
  const int64_t n4 = n & ~int64_t{3};
  float* const out2 = out + n4 * m;
  float* const out1 = out + (n & ~int64_t{1}) * m;
  for (int64_t i = 0; i < m; ++i) {
    const float* step = a + i * lda;
    for (int64_t g = 0; g < n / 4; ++g) vst1q_f32(out + 4 * g * m + 4 * i, vld1q_f32(step + 4 * g));
    if (n & 2) {
      out2[2 * i] = step[n4];
      out2[2 * i + 1] = step[n4 + 1];
    }
    if (n & 1) out1[i] = step[n - 1];
  }
  return 0;
}

int vanto_sgemm_kernel_scalar(int64_t m, int64_t n, int64_t k, float alpha, const float* packed_a,
                              const float* packed_b, float* c, int64_t ldc) {
  const int64_t main_rows = m & ~int64_t{15};
  const int64_t main_columns = n & ~int64_t{3};
  for (int64_t j = 0; j < n; ++j) {
    const Lane lb = PackedLane(n, k, j);
    for (int64_t i = 0; i < m; ++i) {
      const Lane la = PackedLane(m, k, i);
      const float* a = packed_a + la.start;
      const float* b = packed_b + lb.start;
      float sum = 0.0f;
      int64_t l = 0;
      if (i < main_rows && j < main_columns && k >= 2) {
        sum = a[0] * b[0];
        l = 1;
      }
      for (; l < k; ++l) sum = std::fma(a[l * la.stride], b[l * lb.stride], sum);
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

}  // namespace vanto_blas

extern "C" void vanto_f32_sgemm(CBLAS_ORDER Order, CBLAS_TRANSPOSE TransA, CBLAS_TRANSPOSE TransB,
                                int M, int N, int K, float alpha, const float* A, int lda,
                                const float* B, int ldb, float beta, float* C, int ldc) {
  VANTO_BLAS_CHECK_GEMM_ARGUMENTS();
  // A row-major product is the column-major product of the transposes over
  // the same memory: C^T = op(B)^T * op(A)^T.
  const bool row_major = Order == CblasRowMajor;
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
  const int ta = (row_major ? TransB : TransA) == CblasTrans;
  const int tb = (row_major ? TransA : TransB) == CblasTrans;

  // With every pool buffer held, pack into a private one for this call.
  void* work = vanto_blas_memory_alloc(0);
  void* private_work = nullptr;
  if (work == nullptr) {
    private_work = std::malloc(vanto_blas::kBufferSize);
    VANTO_CHECK(private_work != nullptr) << "no memory for the GEMM work area";
    work = private_work;
  }
  float* const packed_a = static_cast<float*>(work);
  vanto_blas::gemm[ta + 2 * tb](&args, packed_a, packed_a + vanto_blas::kPackedAFloats);
  if (private_work != nullptr) {
    std::free(private_work);
  } else {
    vanto_blas_memory_free(work);
  }
}
