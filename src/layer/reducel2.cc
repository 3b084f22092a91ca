#include "layer/reducel2.h"

#include <cmath>
#include <type_traits>

#include "layer/layer_registry.h"
#include "layer/reduce_axes.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

// x * x + y with one rounding in double, brought back to T (integers
// truncated and saturated, NaN to 0).
template <typename T>
T SquarePlus(T y, T x) {
  const double d = std::fma(static_cast<double>(x), static_cast<double>(x), static_cast<double>(y));
  if constexpr (std::is_integral<T>::value) {
    return vrt::SaturatingCast<T>(d);
  } else {
    return static_cast<T>(d);
  }
}

template <typename T>
T Root(T v) {
  if constexpr (std::is_integral<T>::value) {
    return vrt::SaturatingCast<T>(std::sqrt(static_cast<double>(v)));
  } else {
    return std::sqrt(v);
  }
}

}  // namespace

int ReduceL2::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axes_, "axes", std::vector<int>{}, "ReduceL2");
}

int ReduceL2::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  const int64_t y_count = outputs[0]->Shape().ProdSize();
  InstanceScratch<reduce::State>::Lease state(&state_);
  return reduce::ForwardTyped<true>(
      "ReduceL2", "double, float, uint64, int64, int32, uint32", reduce::kNormTypes, axes_, in,
      *outputs[0], state.get(),
      [&](const auto* x, auto* y, const reduce::Plan& plan, auto* scratch) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;
        reduce::RunSteps(x, y, in.Shape(), plan, scratch, SquarePlus<T>, reduce::Plus<T>);
        // The whole tensor has its root at Y[0] only; the other cases take the
        // root of every element of Y.
        const int64_t n = plan.kind == reduce::Case::kWhole ? 1 : y_count;
        for (int64_t i = 0; i < n; ++i) y[i] = Root(y[i]);
      });
}

VANTO_REGISTER_LAYER(ReduceL2);

}  // namespace dnn
}  // namespace vanto
