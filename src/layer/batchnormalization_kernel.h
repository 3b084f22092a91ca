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

// The lane forms: sixteen running sums (element i goes to lane i mod 16)
// over the whole blocks of sixteen, the lanes added pairwise, then the tail
// in order. Below sixteen elements they equal the sums in index order.
// The sum of x[i].
float LaneSum(const float* x, int64_t n);
// The sum of (x[i] - mean)^2, one fused step per element.
float LaneSquaredDeviations(const float* x, int64_t n, float mean);
// y[i] = fma(scale[i], (x[i] - mean) * inv, bias[i]).
void ScaleShiftVectorRow(const float* x, const float* scale, const float* bias, float* y, int64_t n,
                         float mean, float inv);

}  // namespace norm
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_BATCHNORMALIZATION_KERNEL_H_
