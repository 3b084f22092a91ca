/*
 * Compares two tensors of one element type element by element and writes 1 or 0 bytes into the
 * bool output. Forward validates the operands, then picks the ComparePair instance for the element
 * type and passes it IsEqual as the comparison policy, the raw data of both operands and the
 * output bytes.
 */
#include "layer/equal.h"

#include "layer/comparison_patterns.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {
namespace {

// Comparison policy for ComparePair: Apply gives the byte for one pair of scalars, and Lanes fills
// a lane mask from the == operator of the operands' vector type.
template <typename T>
struct IsEqual {
  static uint8_t Apply(T x, T y) { return x == y; }
  template <typename V, typename M>
  static void Lanes(const V& x, const V& y, M* mask) {
    *mask = x == y;
  }
};

}  // namespace

int Equal::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() < 2 || outputs.empty()) return -1;
  const NDArray& d0 = *inputs[0];
  const NDArray& d1 = *inputs[1];
  const NDArray& out = *outputs[0];
  if (d0.dtype() != d1.dtype()) {
    VANTO_OP_ERROR("Equal") << "data0's data type not equal to data1's data type!";
    return -1;
  }
  const TypeFlag t = d0.dtype();
  // This check runs after the equality check, so mixed operand types always get the data-type
  // mismatch message, even when one of the types is unsupported.
  if (t != kBool && t != kInt32 && t != kInt64 && t != kFloat32) {
    VANTO_OP_ERROR("Equal") << "data type only support bool, int32, int64 and float";
    return -1;
  }
  uint8_t* o = compare::BoolBytes(out);
  using compare::ComparePair;
  using compare::kDataWords;
  switch (t) {
    case kBool:
      return ComparePair<uint8_t, IsEqual<uint8_t>>("Equal", kDataWords, d0, compare::BoolBytes(d0),
                                                    d1, compare::BoolBytes(d1), out, o);
    case kInt32:
      return ComparePair<int32_t, IsEqual<int32_t>>("Equal", kDataWords, d0, d0.Dptr<int32_t>(), d1,
                                                    d1.Dptr<int32_t>(), out, o);
    case kInt64:
      return ComparePair<int64_t, IsEqual<int64_t>>("Equal", kDataWords, d0, d0.Dptr<int64_t>(), d1,
                                                    d1.Dptr<int64_t>(), out, o);
    default:
      return ComparePair<float, IsEqual<float>>("Equal", kDataWords, d0, d0.Dptr<float>(), d1,
                                                d1.Dptr<float>(), out, o);
  }
}

VANTO_REGISTER_LAYER(Equal);

}  // namespace dnn
}  // namespace vanto
