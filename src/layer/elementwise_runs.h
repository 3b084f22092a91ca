// Contiguous element runs written so that the compiler vectorises them at
// its default optimisation level: the operands do not alias (an output may
// only coincide with an input element for element), and the main loop covers
// a multiple of 16 elements, so the vector loop needs no scalar epilogue of
// its own; the last few elements follow in a plain loop.
#ifndef SRC_LAYER_ELEMENTWISE_RUNS_H_
#define SRC_LAYER_ELEMENTWISE_RUNS_H_

#include <stddef.h>

#include <cstring>

#include "vrt/neon.h"

namespace vanto {
namespace dnn {
namespace runs {

// y[i] = f(x[i]) for i < n.
template <typename In, typename Out, typename F>
inline void Map(const In* __restrict x, Out* __restrict y, size_t n, F f) {
  const size_t main = n & ~size_t{15};
  for (size_t i = 0; i < main; ++i) y[i] = f(x[i]);
  for (size_t i = main; i < n; ++i) y[i] = f(x[i]);
}

// out[i] = f(a[i], b[i]) for i < n.
template <typename A, typename B, typename Out, typename F>
inline void Zip(const A* __restrict a, const B* __restrict b, Out* __restrict out, size_t n, F f) {
  const size_t main = n & ~size_t{15};
  for (size_t i = 0; i < main; ++i) out[i] = f(a[i], b[i]);
  for (size_t i = main; i < n; ++i) out[i] = f(a[i], b[i]);
}

// acc[i] = f(acc[i], x[i]) for i < n.
template <typename T, typename F>
inline void Fold(const T* __restrict x, T* __restrict acc, size_t n, F f) {
  const size_t main = n & ~size_t{15};
  for (size_t i = 0; i < main; ++i) acc[i] = f(acc[i], x[i]);
  for (size_t i = main; i < n; ++i) acc[i] = f(acc[i], x[i]);
}

// y[i] = f(x[i]) for i < n, with f taking and returning four lanes: whole
// vectors, then the last n % 4 elements through the same f on a vector
// padded with zeros, so that an element's result does not depend on where
// it sits. y may coincide with x.
template <typename F>
inline void MapF32x4(const float* x, float* y, size_t n, F f) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) vst1q_f32(y + i, f(vld1q_f32(x + i)));
  if (i < n) {
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::memcpy(lanes, x + i, (n - i) * sizeof(float));
    vst1q_f32(lanes, f(vld1q_f32(lanes)));
    std::memcpy(y + i, lanes, (n - i) * sizeof(float));
  }
}

// y[i] = x[i] where it is kept, else x[i] * s (NaN takes the product). An
// element is kept when x > 0, or with kKeepZero when x >= 0 (so -0 passes).
// The compiler would not turn the product of one branch into a select.
template <bool kKeepZero>
inline void Rectify(const float* x, float* y, size_t n, float s) {
  const float32x4_t slope = vdupq_n_f32(s);
  const float32x4_t zero = vdupq_n_f32(0.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const float32x4_t v = vld1q_f32(x + i);
    const uint32x4_t keep = kKeepZero ? vcgeq_f32(v, zero) : vcgtq_f32(v, zero);
    vst1q_f32(y + i, vbslq_f32(keep, v, vmulq_f32(v, slope)));
  }
  for (; i < n; ++i) y[i] = (kKeepZero ? x[i] >= 0.0f : x[i] > 0.0f) ? x[i] : x[i] * s;
}

}  // namespace runs
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_ELEMENTWISE_RUNS_H_
