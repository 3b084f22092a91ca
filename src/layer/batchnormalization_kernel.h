// The fused rows of BatchNormalization and InstanceNormalization. On x86 a
// form compiled for FMA (eight lanes a step) is chosen once at run time;
// the fallback calls std::fma per element, so both give the same bits.
#ifndef SRC_LAYER_BATCHNORMALIZATION_KERNEL_H_
#define SRC_LAYER_BATCHNORMALIZATION_KERNEL_H_

#include <stdint.h>

namespace vanto {
namespace dnn {
namespace norm {

// y[i] = fma(inv, (x[i] - mean) * scale, bias).
void ScaleShiftRow(const float* x, float* y, int64_t n, float inv, float mean, float scale,
                   float bias);
// ss = fma(x[i] - mean, x[i] - mean, ss) over i in order, from 0.
float SquaredDeviations(const float* x, int64_t n, float mean);
// y[i] = fma(a, x[i], b).
void AxpbRow(const float* x, float* y, int64_t n, float a, float b);

}  // namespace norm
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_BATCHNORMALIZATION_KERNEL_H_
