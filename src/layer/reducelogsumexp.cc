/*
 * Registers a layer computing log(sum(exp(x))) over the listed axes for float32 and float64.
 * reduce::ForwardTyped does the type and axis checks, and reduce::RunSteps runs the passes. exp is
 * applied only in the step reading inputs, and later steps add partial sums with reduce::Plus. A
 * closing loop then takes logarithms of the results.
 */
#include "layer/reducelogsumexp.h"

#include <cmath>
#include <type_traits>

#include "layer/layer_registry.h"
#include "layer/reduce_axes.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

template <typename T>
T ExpPlus(T y, T x) {
  return y + std::exp(x);
}

}  // namespace

int ReduceLogSumExp::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axes_, "axes", std::vector<int>{}, "ReduceLogSumExp");
}

int ReduceLogSumExp::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  const int64_t y_count = outputs[0]->Shape().ProdSize();
  InstanceScratch<reduce::State>::Lease state(&state_);
  // The type mask is built from the element codes of float32 and float64, matching the text given
  // for the unsupported-type message.
  return reduce::ForwardTyped<false>(
      "ReduceLogSumExp", "float32 and double", 1u << kFloat32 | 1u << kFloat64, axes_, in,
      *outputs[0], state.get(),
      [&](const auto* x, auto* y, const reduce::Plan& plan, auto* scratch) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(x)>>;
        reduce::RunSteps(x, y, in.Shape(), plan, scratch, ExpPlus<T>, reduce::Plus<T>);
        // In the whole-tensor case only Y[0] holds a sum. Otherwise every element up to the
        // output's size is logged, so a zero left in a tail becomes -inf.
        const int64_t n = plan.kind == reduce::Case::kWhole ? 1 : y_count;
        for (int64_t i = 0; i < n; ++i) y[i] = std::log(y[i]);
      });
}

VANTO_REGISTER_LAYER(ReduceLogSumExp);

}  // namespace dnn
}  // namespace vanto
