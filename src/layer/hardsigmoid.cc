/*
 * Computes HardSigmoid element by element over float32 tensors, clamping fma(alpha, x, beta) to
 * [0, 1]. On x86-64 builds without FMA enabled, the first Forward checks the CPU and, when AVX2
 * and FMA are present, uses the same loop compiled for them; otherwise it uses the plain loop.
 * Init reads alpha and beta, which Forward passes to the loop it chose.
 */
#include "layer/hardsigmoid.h"

#include <cmath>

#include "layer/unary_map.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

inline void HardSigmoidLoop(uint32_t n, float alpha, float beta, const float* x, float* y) {
  runs::Map(x, y, n, [alpha, beta](float in) {
    // std::fma rounds once whether or not the hardware fuses, so both compiled loops give the same
    // bits.
    const float v = std::fma(alpha, in, beta);
    // NaN fails v < 1.0f and so yields 1.
    return v < 1.0f ? (v > 0.0f ? v : 0.0f) : 1.0f;
  });
}

using Loop = void (*)(uint32_t, float, float, const float*, float*);

void HardSigmoidPlain(uint32_t n, float alpha, float beta, const float* x, float* y) {
  HardSigmoidLoop(n, alpha, beta, x, y);
}

#if defined(__x86_64__) && !defined(__FMA__)
// The same loop where the host fuses in hardware, so that it vectorises.
__attribute__((target("avx2,fma"))) void HardSigmoidFma(uint32_t n, float alpha, float beta,
                                                        const float* x, float* y) {
  HardSigmoidLoop(n, alpha, beta, x, y);
}

Loop ChooseLoop() {
  // Fills in the CPU feature data that __builtin_cpu_supports reads.
  __builtin_cpu_init();
  const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return fma ? HardSigmoidFma : HardSigmoidPlain;
}
#else
Loop ChooseLoop() { return HardSigmoidPlain; }
#endif

}  // namespace

int HardSigmoid::Init(const AttributeMap& attributes) {
  // Stops at the first failing read; beta is not read then.
  if (ReadValueWithDefault(attributes, &alpha_, "alpha", 0.2f, "HardSigmoid") != 0) return -1;
  return ReadValueWithDefault(attributes, &beta_, "beta", 0.5f, "HardSigmoid");
}

int HardSigmoid::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // A function-local static: ChooseLoop runs once, with thread-safe initialisation, and every
  // later call reuses the pointer.
  static const Loop loop = ChooseLoop();
  unary::FloatMap m;
  // PrepareFloatMap checks the counts and tensors and fills in the element count and the data
  // pointers in m.
  if (unary::PrepareFloatMap("HardSigmoid", inputs, outputs, 1, &m) != 0) return -1;
  loop(m.n, alpha_, beta_, m.x, m.y);
  return 0;
}

VANTO_REGISTER_LAYER(HardSigmoid);

}  // namespace dnn
}  // namespace vanto
