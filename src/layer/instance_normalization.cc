/*
 * Normalises each (item, channel) plane of a rank-4 float32 tensor by its own mean and variance,
 * then applies a per-channel scale and bias. Forward first checks counts, types, rank, parameter
 * lengths and output shape through the norm helpers. It then walks the planes in NCHW order,
 * folding the normalisation and the affine step into one pair a, b per plane, so each element
 * costs one fma in AxpbRow. Init only reads epsilon.
 */
#include "layer/instance_normalization.h"

#include <cmath>

#include "layer/batchnormalization.h"
#include "layer/batchnormalization_kernel.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int InstanceNormalization::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &epsilon_, "epsilon", 1e-5f, "InstanceNormalization");
}

int InstanceNormalization::Forward(const std::vector<NDArray*>& inputs,
                                   std::vector<NDArray*>& outputs) {
  const char* label = "InstanceNormalization";
  if (!norm::CountsAre(label, inputs.size(), 3, outputs.size())) return -1;
  const NDArray& xt = *inputs[0];
  NDArray& yt = *outputs[0];
  if (!norm::AllFloat32(label, {&xt, inputs[1], inputs[2], &yt}) || !norm::RankIs(label, xt, 4) ||
      !norm::HoldAtLeast(label, xt.Shape()[1], {inputs[1], inputs[2]}) ||
      !norm::SameShapeAndType(label, xt, yt)) {
    return -1;
  }
  const norm::Nchw d(xt.Shape());
  const int64_t items = d.items, channels = d.channels, size = d.plane;
  const float* x = xt.Dptr<float>();
  const float* scale = inputs[1]->Dptr<float>();
  const float* bias = inputs[2]->Dptr<float>();
  float* y = yt.Dptr<float>();
  // Planes with no elements leave nothing to write, and returning here avoids dividing by p equal
  // to 0.
  if (size == 0) return 0;
  const float p = static_cast<float>(size);
  for (int64_t n = 0; n < items; ++n) {
    for (int64_t c = 0; c < channels; ++c) {
      // Example: with 3 channels and planes of 4, item 1 and channel 2 start at (1 * 3 + 2) * 4 =
      // 20.
      const int64_t at = (n * channels + c) * size;
      const float* xs = x + at;
      float* ys = y + at;
      const float mean = norm::LaneSum(xs, size) / p;
      const float var = norm::LaneSquaredDeviations(xs, size, mean) / p;
      const float a = scale[c] / sqrtf(var + epsilon_);
      // b = bias - mean * a, so a * x + b = scale * (x - mean) / sqrtf(var + epsilon) + bias.
      const float b = std::fma(-mean, a, bias[c]);
      norm::AxpbRow(xs, ys, size, a, b);
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(InstanceNormalization);

}  // namespace dnn
}  // namespace vanto
