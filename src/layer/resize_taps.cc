/*
 * Runs the bilinear resize plane by plane from one precomputed tap array, with the row taps first
 * and the column taps after them. At run time it picks between a copy of the loop compiled for
 * AVX2 and FMA and a plain copy. Each output value is built from four weighted source values.
 */
#include "layer/resize_taps.h"

#include <cmath>

namespace vanto {
namespace dnn {
namespace resize {
namespace {

// The loops once; instantiated plainly and, on x86, inside a function
// compiled for FMA so that std::fma becomes one instruction. Both give the
// same bits.
__attribute__((always_inline)) inline void Planes(const float* x, float* y, int64_t planes,
                                                  int64_t h_in, int64_t w_in, int64_t h_out,
                                                  int64_t w_out, const Tap* taps) {
  // Column taps follow the h_out row taps in the same array, as BuildTaps lays them out.
  const Tap* cols = taps + h_out;
  for (int64_t p = 0; p < planes; ++p, x += h_in * w_in) {
    for (int64_t i = 0; i < h_out; ++i, y += w_out) {
      const Tap& r = taps[i];
      // Row tap offsets are already multiplied by the row width, so lo and hi point at the two
      // source rows inside this plane.
      const float* lo = x + r.lo;
      const float* hi = x + r.hi;
      for (int64_t j = 0; j < w_out; ++j) {
        const Tap& c = cols[j];
        // On each axis, a weights the hi position and b weights the lo position. For example, a
        // coordinate of 2.25 gives lo 2 with weight 0.75 and hi 3 with weight 0.25, so the lo-lo
        // corner gets b * b.
        const float ab = c.a * r.b, aa = c.a * r.a, bb = c.b * r.b, ba = c.b * r.a;
        float v = lo[c.hi] * ab;
        v = std::fma(lo[c.lo], bb, v);
        v = std::fma(hi[c.lo], ba, v);
        y[j] = std::fma(hi[c.hi], aa, v);
      }
    }
  }
}

void PlanesPlain(const float* x, float* y, int64_t planes, int64_t h_in, int64_t w_in,
                 int64_t h_out, int64_t w_out, const Tap* taps) {
  Planes(x, y, planes, h_in, w_in, h_out, w_out, taps);
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void PlanesFma(const float* x, float* y, int64_t planes,
                                                   int64_t h_in, int64_t w_in, int64_t h_out,
                                                   int64_t w_out, const Tap* taps) {
  Planes(x, y, planes, h_in, w_in, h_out, w_out, taps);
}

bool HasFma() {
  // The CPU is queried once; the static keeps later calls to a stored flag.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}
#endif

}  // namespace

void BilinearPlanes(const float* x, float* y, int64_t planes, int64_t h_in, int64_t w_in,
                    int64_t h_out, int64_t w_out, const Tap* taps) {
#if defined(__x86_64__)
  // The FMA copy is taken only when the CPU reports both avx2 and fma.
  if (HasFma()) return PlanesFma(x, y, planes, h_in, w_in, h_out, w_out, taps);
#endif
  PlanesPlain(x, y, planes, h_in, w_in, h_out, w_out, taps);
}

}  // namespace resize
}  // namespace dnn
}  // namespace vanto
