/*
 * Dispatches on A's dtype to a typed helper. The helper passes the operand addresses and the
 * IsLess predicate to the shared broadcast comparison, which writes one byte per output element.
 */
#include "layer/less.h"

#include "layer/comparison_patterns.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {
namespace {

template <typename T>
struct IsLess {
  // Apply is the scalar form and Lanes the vector form of the same predicate. Both must agree,
  // since the shared comparison may use either.
  static uint8_t Apply(T x, T y) { return x < y; }
  template <typename V, typename M>
  static void Lanes(const V& x, const V& y, M* mask) {
    *mask = x < y;
  }
};

// The broadcast less-than kernel over T: A's, B's and C's addresses in this
// order, then the pattern.
template <typename T>
int LessHelper(const NDArray& a, const NDArray& b, const NDArray& c) {
  const T* x = a.Dptr<T>();
  const T* y = b.Dptr<T>();
  uint8_t* o = compare::BoolBytes(c);
  return compare::ComparePair<T, IsLess<T>>("Less", compare::kIptrWords, a, x, b, y, c, o);
}

}  // namespace

int Less::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // Fewer than two inputs, or no output at all, fail with -1 and leave no record.
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const NDArray& a = *inputs[0];
  const NDArray& b = *inputs[1];
  // Only A's dtype chooses T, and B is then read as T. B must therefore match A before dispatch.
  if (b.dtype() != a.dtype()) {
    VANTO_OP_ERROR("Less") << "input1's dtype not equal input2's dtype!";
    return -1;
  }
  const NDArray& c = *outputs[0];
  switch (a.dtype()) {
    case kUint8:
      return LessHelper<uint8_t>(a, b, c);
    case kInt8:
      return LessHelper<int8_t>(a, b, c);
    case kUint16:
      return LessHelper<uint16_t>(a, b, c);
    case kInt16:
      return LessHelper<int16_t>(a, b, c);
    case kUint32:
      return LessHelper<uint32_t>(a, b, c);
    case kInt32:
      return LessHelper<int32_t>(a, b, c);
    case kUint64:
      return LessHelper<uint64_t>(a, b, c);
    case kInt64:
      return LessHelper<int64_t>(a, b, c);
    case kFloat32:
      return LessHelper<float>(a, b, c);
    case kFloat64:
      return LessHelper<double>(a, b, c);
    default:
      // Any other dtype logs the list of supported types and fails.
      LogUnsupportedDtype("Less",
                          "int8, uint8, int16, uint16, int32, uint32, int64, uint64, float, double",
                          a.dtype());
      return -1;
  }
}

VANTO_REGISTER_LAYER(Less);

}  // namespace dnn
}  // namespace vanto
