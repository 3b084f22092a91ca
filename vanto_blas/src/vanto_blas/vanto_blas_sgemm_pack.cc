// Packing for the single-precision GEMM: the panel routines that the blocked
// driver calls per block, and the whole-operand packing of a matrix that is
// used in many products.
#include <cstdint>

#include "vanto_blas/neon_transpose.h"
#include "vanto_blas/vanto_blas_sgemm.h"
#include "vrt/neon.h"

namespace vanto_blas {

using std::int64_t;

// Group g of 4 lanes takes 4 * m floats, so out advances by that much per group; lane j is the
// column at a + j * lda.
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
    // Leftover steps when m is not a multiple of 4, one float per lane; for example, m = 6 copies
    // steps 4 and 5 here.
    for (; i < m; ++i) {
      float* o = out + 4 * i;
      o[0] = c0[i];
      o[1] = c1[i];
      o[2] = c2[i];
      o[3] = c3[i];
    }
  }
  // rest is the first lane after the 4-lane groups; for n = 7 that is lane 4, and out already sits
  // 4 * m floats in.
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

// Each step's lanes are contiguous here, so every group is written at its fixed offset instead of
// advancing out; for n = 7 and m = 10, out2 is at float 40 and out1 at float 60.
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

void vanto_sgemm_pack_operand(int64_t lanes, int64_t k, const float* x, int64_t ldx,
                              bool lanes_contiguous, float* packed) {
  // For k = 500 the depth blocks are 240, 132 and 128 steps.
  for (int64_t l0 = 0, nl = 0; l0 < k; l0 += nl) {
    nl = vanto_sgemm_depth_block(k - l0);
    // Each earlier block took lanes * nl floats, which puts this block at l0 * lanes.
    float* out = packed + l0 * lanes;
    if (lanes_contiguous) {
      vanto_sgemm_otcopy4(nl, lanes, x + l0 * ldx, ldx, out);
    } else {
      vanto_sgemm_oncopy4(nl, lanes, x + l0, ldx, out);
    }
  }
}

}  // namespace vanto_blas
