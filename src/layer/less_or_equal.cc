/*
 * Passes the IsLessOrEqual predicate and its dtype message to the shared ordered comparison. The
 * comparison does all checks, dispatch and output writing.
 */
#include "layer/less_or_equal.h"

#include "layer/comparison_patterns.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {
namespace {

template <typename T>
struct IsLessOrEqual {
  // The scalar and vector forms give the same predicate, x <= y.
  static uint8_t Apply(T x, T y) { return x <= y; }
  template <typename V, typename M>
  static void Lanes(const V& x, const V& y, M* mask) {
    *mask = x <= y;
  }
};

}  // namespace

int LessOrEqual::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return compare::OrderedCompare<IsLessOrEqual>(
      "LessOrEqual", "data type only support int8, int32, float", inputs, outputs);
}

VANTO_REGISTER_LAYER(LessOrEqual);

}  // namespace dnn
}  // namespace vanto
