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
  const float32x4x2_t t01 = vtrnq_f32(v[0], v[1]);
  const float32x4x2_t t23 = vtrnq_f32(v[2], v[3]);
  v[0] = vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0]));
  v[1] = vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1]));
  v[2] = vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0]));
  v[3] = vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1]));
}

}  // namespace
}  // namespace vanto_blas

#endif  // VANTO_BLAS_NEON_TRANSPOSE_H_
