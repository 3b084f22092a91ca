/*
 * Defines the greater-than predicate and hands it to compare::OrderedCompare, which does the type
 * checks and the loops for Greater.
 */
#include "layer/greater.h"

#include "layer/comparison_patterns.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {
namespace {

template <typename T>
struct IsGreater {
  // Apply gives 1 or 0 per scalar pair; Lanes writes the same test over whole V operands into a
  // mask.
  static uint8_t Apply(T x, T y) { return x > y; }
  template <typename V, typename M>
  static void Lanes(const V& x, const V& y, M* mask) {
    *mask = x > y;
  }
};

}  // namespace

int Greater::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  return compare::OrderedCompare<IsGreater>(
      "Greater", "data type only support int8, int32 and float", inputs, outputs);
}

VANTO_REGISTER_LAYER(Greater);

}  // namespace dnn
}  // namespace vanto
