// Internal pieces of the int8 kernels shared between their sources and with
// the tests: the size rules of the dispatching entries, the forms of the
// overwriting kernels that start from beta.C, and the cache-blocked driver.
#ifndef VANTO_BLAS_QUANTI_I8_KERNELS_H_
#define VANTO_BLAS_QUANTI_I8_KERNELS_H_

#include <cstdint>
#include <cstdio>

#include "i8_blocking.h"

namespace vanto_blas_quanti {

// Sizes of a product in 64 bits, so that offsets such as i.N never overflow.
struct Dims {
  int64_t M, N, K;
};

// False when there is nothing to do (M <= 0 or N <= 0); K < 0 counts as 0.
inline bool Normalize(int M, int N, int K, Dims* d) {
  if (M <= 0 || N <= 0) return false;
  *d = {M, N, K > 0 ? K : 0};
  return true;
}

enum class KernelChoice { kIntrinsics, kAssembly, kSingleRow, kCacheBlocked };

// The kernel each dispatching entry picks for a product of these sizes.
VANTO_I8_INTERNAL KernelChoice ChooseNnKernel(int M, int N, int K);
VANTO_I8_INTERNAL KernelChoice ChooseNtKernel(int M, int N, int K);
VANTO_I8_INTERNAL KernelChoice ChooseTnKernel(int M, int N, int K);

// Forms of the single-row, tn assembly-scheduled and tn cache-blocked kernels
// that yield C = A'.B' + beta.C, with the tiles of the exported kernels.
VANTO_I8_INTERNAL void NnSingleRow(int N, int K, const int8_t* A, const int8_t* B, int32_t* C,
                                   int beta);
VANTO_I8_INTERNAL void NtSingleRow(int N, int K, const int8_t* A, const int8_t* B, int32_t* C,
                                   int beta);
VANTO_I8_INTERNAL void TnAssembly(int M, int N, int K, const int8_t* A, const int8_t* B,
                                  int32_t* C, int beta);
VANTO_I8_INTERNAL void TnCacheBlocked(int M, int N, int K, const int8_t* A, const int8_t* B,
                                      int32_t* C, int beta);

// Multiplies the rows x cols block of C (row stride ldc) by beta, wrapping.
VANTO_I8_INTERNAL void ScaleBlock(int32_t* C, int64_t rows, int64_t cols, int64_t ldc, int beta);

// The cache-blocked body: the rows below body_m and the columns below body_n
// of C become A'.B' + beta.C. pack_a(r0, rows, buffer), pack_b(c0, cols,
// buffer) and compute(r0, c0, rows, cols, a, b) do the product-specific work.
// Returns false, having touched nothing, when a packing buffer cannot be
// had; a missing A buffer is reported on standard output.
template <class PackA, class PackB, class Compute>
bool RunCacheBlocked(const BlockParams& p, int32_t* C, int64_t body_m, int64_t body_n,
                     int64_t ldc, int beta, PackA pack_a, PackB pack_b, Compute compute) {
  // Both buffers start zero-filled: the padding of the last depth piece of B
  // must read as 0 for every block.
  auto* a = static_cast<int8_t*>(QuantiCalloc(static_cast<std::size_t>(p.l2_m),
                                              static_cast<std::size_t>(p.l2_k)));
  if (a == nullptr) {
    std::puts("malloc error");
    std::fflush(stdout);
    return false;
  }
  auto* b = static_cast<int8_t*>(QuantiCalloc(static_cast<std::size_t>(p.l2_n),
                                              static_cast<std::size_t>(p.l2_k)));
  if (b == nullptr) {
    QuantiFree(a);
    return false;
  }
  ScaleBlock(C, body_m, body_n, ldc, beta);
  const bool b_packed_once = p.l2_n == body_n;
  if (b_packed_once) pack_b(0, body_n, b);
  for (int64_t r0 = 0; r0 < body_m; r0 += p.l2_m) {
    const int64_t rows = body_m - r0 < p.l2_m ? body_m - r0 : p.l2_m;
    pack_a(r0, rows, a);
    for (int64_t c0 = 0; c0 < body_n; c0 += p.l2_n) {
      const int64_t cols = body_n - c0 < p.l2_n ? body_n - c0 : p.l2_n;
      if (!b_packed_once) pack_b(c0, cols, b);
      compute(r0, c0, rows, cols, a, b);
    }
  }
  QuantiFree(b);
  QuantiFree(a);
  return true;
}

}  // namespace vanto_blas_quanti

#endif  // VANTO_BLAS_QUANTI_I8_KERNELS_H_
