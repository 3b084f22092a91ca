/*
 * Registers a layer that sums absolute values over the listed axes. reduce::ForwardTyped does the
 * type and axis checks, and reduce::RunSteps runs the passes. This file supplies only the
 * per-element steps: AbsPlus for the step that reads inputs, and reduce::Plus for later steps,
 * whose partial sums are already absolute.
 */
#include "layer/reducel1.h"

#include <cmath>
#include <type_traits>

#include "layer/layer_registry.h"
#include "layer/reduce_axes.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

// |x| added to y; the most negative integer is its own absolute value.
template <typename T>
T AbsPlus(T y, T x) {
  if constexpr (std::is_floating_point<T>::value) {
    return y + std::fabs(x);
  } else if constexpr (std::is_signed<T>::value) {
    // Both the negation and the addition wrap, so INT32_MAX plus |2| ends at INT32_MIN + 1 rather
    // than overflowing.
    return vrt::WrapAdd(y, x < 0 ? vrt::WrapNeg(x) : x);
  } else {
    // Unsigned values are added unchanged and wrap, so 1 + 0xFFFFFFFF + 5 gives 5.
    return vrt::WrapAdd(y, x);
  }
}

}  // namespace

int ReduceL1::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axes_, "axes", std::vector<int>{}, "ReduceL1");
}

int ReduceL1::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  InstanceScratch<reduce::State>::Lease state(&state_);
  return reduce::ForwardTyped<true>(
      "ReduceL1", "double, float, uint64, int64, int32, uint32", reduce::kNormTypes, axes_, in,
      *outputs[0], state.get(),
      [&in](const auto* x, auto* y, const reduce::Plan& plan, auto* scratch) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;
        reduce::RunSteps(x, y, in.Shape(), plan, scratch, AbsPlus<T>, reduce::Plus<T>);
      });
}

VANTO_REGISTER_LAYER(ReduceL1);

}  // namespace dnn
}  // namespace vanto
