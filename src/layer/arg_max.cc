#include "layer/arg_max.h"

#include <cmath>
#include <limits>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/reduce_axes.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace arg_reduce {
namespace {

// The first position of the best value along a slice of n elements `step`
// apart, starting from the finite float32 limit with no index: only a value
// strictly better than the limit (or than the best so far) is taken, so NaN
// is never selected and a slice of NaN or of values at or beyond the limit
// gives -1.
int64_t Best(const float* x, int64_t n, int64_t step, bool largest) {
  int64_t index = -1;
  float best = largest ? std::numeric_limits<float>::lowest() : std::numeric_limits<float>::max();
  for (int64_t l = 0; l < n; ++l) {
    const float v = x[l * step];
    if (largest ? v > best : v < best) {
      best = v;
      index = l;
    }
  }
  return index;
}

}  // namespace

int Forward(const char* label, bool largest, int axis, const std::vector<NDArray*>& inputs,
            const std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  const NDArray& out = *outputs[0];
  const TShape& xs = in.Shape();
  const TShape& ys = out.Shape();
  const int rank = static_cast<int>(xs.ndim());
  const int a = in.CanonicalAxis(axis);
  if (a < 0 || a >= rank) return -1;
  const float* x = in.Dptr<float>();
  int64_t* y = out.Dptr<int64_t>();
  if (x == nullptr || y == nullptr) return -1;
  const reduce::AxisSplit s = reduce::SplitAt(xs.begin(), rank, a);
  if (s.outer <= 0 || s.inner <= 0) return 0;
  int64_t stride = 1;
  for (uint32_t i = static_cast<uint32_t>(a); i < ys.ndim(); ++i) stride *= ys[i];
  if ((s.outer - 1) * stride + s.inner > int64_t{ys.ProdSize()}) {
    VANTO_OP_ERROR(label) << "output shape error";
    return -1;
  }
  for (int64_t o = 0; o < s.outer; ++o) {
    const float* block = x + o * s.extent * s.inner;
    for (int64_t k = 0; k < s.inner; ++k) {
      y[o * stride + k] = s.extent <= 0 ? -1 : Best(block + k, s.extent, s.inner, largest);
    }
  }
  return 0;
}

}  // namespace arg_reduce

int ArgMax::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", 0, "ArgMax");
}

VANTO_REGISTER_LAYER(ArgMax);

}  // namespace dnn
}  // namespace vanto
