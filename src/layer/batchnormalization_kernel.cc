#include "layer/batchnormalization_kernel.h"

#include <cmath>

#if defined(__x86_64__)
#define VRT_FMA_TARGET __attribute__((target("avx2,fma")))
#else
#define VRT_FMA_TARGET
#endif

namespace vanto {
namespace dnn {
namespace norm {
namespace {

// Blocks of eight independent fused steps (one vector instruction where the
// target has FMA), then the tail; every element is one std::fma.
VRT_FMA_TARGET void ScaleShiftVector(const float* __restrict x, float* __restrict y, int64_t n,
                                     float inv, float mean, float scale, float bias) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) y[i + k] = std::fma(inv, (x[i + k] - mean) * scale, bias);
  }
  for (; i < n; ++i) y[i] = std::fma(inv, (x[i] - mean) * scale, bias);
}

VRT_FMA_TARGET void AxpbVector(const float* __restrict x, float* __restrict y, int64_t n, float a,
                               float b) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) y[i + k] = std::fma(a, x[i + k], b);
  }
  for (; i < n; ++i) y[i] = std::fma(a, x[i], b);
}

// The sum of (x[i] - mean)^2 in index order, one fused step each.
VRT_FMA_TARGET float SquaresFused(const float* x, int64_t n, float mean) {
  float ss = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    ss = std::fma(d, d, ss);
  }
  return ss;
}

}  // namespace
}  // namespace norm
}  // namespace dnn
}  // namespace vanto

namespace vanto {
namespace dnn {
namespace norm {
namespace {

bool HasFma() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return true;
#endif
}

}  // namespace

void ScaleShiftRow(const float* x, float* y, int64_t n, float inv, float mean, float scale,
                   float bias) {
  if (HasFma()) return ScaleShiftVector(x, y, n, inv, mean, scale, bias);
  for (int64_t i = 0; i < n; ++i) y[i] = std::fma(inv, (x[i] - mean) * scale, bias);
}

float SquaredDeviations(const float* x, int64_t n, float mean) {
  if (HasFma()) return SquaresFused(x, n, mean);
  float ss = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float d = x[i] - mean;
    ss = std::fma(d, d, ss);
  }
  return ss;
}

void AxpbRow(const float* x, float* y, int64_t n, float a, float b) {
  if (HasFma()) return AxpbVector(x, y, n, a, b);
  for (int64_t i = 0; i < n; ++i) y[i] = std::fma(a, x[i], b);
}

}  // namespace norm
}  // namespace dnn
}  // namespace vanto
