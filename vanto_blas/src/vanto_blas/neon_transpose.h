// A 4 x 4 transpose of single-precision vectors, for the packing routine and
// the GEMV kernel. Internal linkage on purpose: the files including it are
// compiled for different instruction sets and must never share a copy.
#ifndef VANTO_BLAS_NEON_TRANSPOSE_H_
#define VANTO_BLAS_NEON_TRANSPOSE_H_

#include "vrt/neon.h"

namespace vanto_blas {
namespace {

// v[r] lane s becomes v[s] lane r.
inline void Transpose4x4(float32x4_t v[4]) {
  const float32x4_t t0 = vzip1q_f32(v[0], v[1]);  // v0[0] v1[0] v0[1] v1[1]
  const float32x4_t t1 = vzip2q_f32(v[0], v[1]);  // v0[2] v1[2] v0[3] v1[3]
  const float32x4_t t2 = vzip1q_f32(v[2], v[3]);
  const float32x4_t t3 = vzip2q_f32(v[2], v[3]);
  // Pairs of lanes move together as 64-bit halves.
  auto low_halves = [](float32x4_t a, float32x4_t b) {
    return vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(a), vreinterpretq_f64_f32(b)));
  };
  auto high_halves = [](float32x4_t a, float32x4_t b) {
    return vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(a), vreinterpretq_f64_f32(b)));
  };
  v[0] = low_halves(t0, t2);
  v[1] = high_halves(t0, t2);
  v[2] = low_halves(t1, t3);
  v[3] = high_halves(t1, t3);
}

}  // namespace
}  // namespace vanto_blas

#endif  // VANTO_BLAS_NEON_TRANSPOSE_H_
