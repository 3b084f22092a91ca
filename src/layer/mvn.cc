/*
 * Normalizes a 4-D float32 NCHW tensor group by group: a group is one plane, or with
 * across_channels one whole item. For each group, Forward sums the values and their squares in one
 * pass. It then subtracts the mean and, unless normalize_variance is 0, divides by the standard
 * deviation plus eps. Input and output must match in shape and type.
 */
#include "layer/mvn.h"

#include <cmath>

#include "layer/batchnormalization.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int MVN::Init(const AttributeMap& attributes) {
  if (ReadValueWithDefault(attributes, &normalize_variance_, "normalize_variance", 1, "MVN") != 0 ||
      ReadValueWithDefault(attributes, &across_channels_, "across_channels", 0, "MVN") != 0) {
    return -1;
  }
  return ReadValueWithDefault(attributes, &eps_, "eps", 1e-9f, "MVN");
}

int MVN::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& xt = *inputs[0];
  NDArray& yt = *outputs[0];
  if (!norm::AllFloat32("MVN", {&xt, &yt}) || !norm::RankIs("MVN", xt, 4) ||
      !norm::SameShapeAndType("MVN", xt, yt)) {
    return -1;
  }
  const norm::Nchw dims(xt.Shape());
  // The groups lie contiguously, so x and y simply advance by size per group. For example, shape
  // {2, 3, 4, 5} gives 6 groups of 20 per plane, or 2 groups of 60 across channels.
  const int64_t size = across_channels_ != 0 ? dims.item : dims.plane;
  const int64_t groups = across_channels_ != 0 ? dims.items : dims.items * dims.channels;
  // Empty groups leave nothing to write, and returning here keeps m from being 0 in the divisions
  // below.
  if (size == 0) return 0;
  const float* x = xt.Dptr<float>();
  float* y = yt.Dptr<float>();
  const float m = static_cast<float>(size);
  for (int64_t g = 0; g < groups; ++g, x += size, y += size) {
    float sum = 0.0f, sq = 0.0f;
    for (int64_t i = 0; i < size; ++i) {
      sum += x[i];
      // fma adds each square with a single rounding.
      sq = std::fma(x[i], x[i], sq);
    }
    const float mean = sum / m;
    if (normalize_variance_ == 0) {
      for (int64_t i = 0; i < size; ++i) y[i] = x[i] - mean;
      continue;
    }
    // The variance is taken as the mean of the squares minus the squared mean, sq/m - mean*mean,
    // in one fma.
    const float var = std::fma(-mean, mean, sq / m);
    const double sd = std::sqrt(static_cast<double>(var));
    // eps is added after the root, in double, and the sum is rounded to float once; e.g. var 4
    // gives sd 2, and 2 + 1e-9 rounds to 2.0f.
    const float d = static_cast<float>(sd + static_cast<double>(eps_));
    for (int64_t i = 0; i < size; ++i) y[i] = (x[i] - mean) / d;
  }
  return 0;
}

VANTO_REGISTER_LAYER(MVN);

}  // namespace dnn
}  // namespace vanto
