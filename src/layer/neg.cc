/*
 * Negates each element of one tensor into another of the same type, for four signed integer widths
 * and two float widths. Forward checks the type and the input/output pair through
 * unary::CheckTypedMap, then passes the per-type negation to unary::MapTyped, which applies it
 * element by element. Integers wrap through unsigned arithmetic; floats flip their top bit.
 */
#include "layer/neg.h"

#include <cstring>
#include <type_traits>

namespace vanto {
namespace dnn {
namespace {

// Two's-complement negation in the unsigned type of the same width.
template <typename T>
T NegateInteger(T x) {
  using U = std::make_unsigned_t<T>;
  // Unsigned subtraction wraps instead of overflowing; e.g. int8 -128 is 0x80, and 0 - 0x80 gives
  // 0x80 again, which copies back as -128.
  const U u = static_cast<U>(0u - static_cast<U>(x));
  T r;
  // memcpy carries the bit pattern over unchanged, with no signed conversion of a value above the
  // signed maximum.
  std::memcpy(&r, &u, sizeof r);
  return r;
}

// The sign bit flipped.
template <typename T, typename Bits>
T NegateFloat(T x) {
  static_assert(sizeof(T) == sizeof(Bits), "bit pattern of the float's width");
  Bits b;
  std::memcpy(&b, &x, sizeof b);
  // For float the mask is 0x80000000, so 1.5f becomes -1.5f and 0.0f becomes -0.0f.
  b ^= Bits{1} << (8 * sizeof(Bits) - 1);
  std::memcpy(&x, &b, sizeof b);
  return x;
}

}  // namespace

int Neg::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  // Only the first input and the first output are used; any further tensors are ignored.
  if (inputs.empty() || outputs.empty()) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& y = *outputs[0];
  const TypeFlag t = x.dtype();
  const bool accepted =
      t == kInt8 || t == kInt16 || t == kInt32 || t == kInt64 || t == kFloat32 || t == kFloat64;
  if (unary::CheckTypedMap("Neg", "input's dtype not equal output's dtype!",
                           "int8, int16, int32, int64, float32, double", accepted, x, y) != 0) {
    return -1;
  }
  switch (t) {
    case kInt8:
      return unary::MapTyped<int8_t>(x, y, NegateInteger<int8_t>);
    case kInt16:
      return unary::MapTyped<int16_t>(x, y, NegateInteger<int16_t>);
    case kInt32:
      return unary::MapTyped<int32_t>(x, y, NegateInteger<int32_t>);
    case kInt64:
      return unary::MapTyped<int64_t>(x, y, NegateInteger<int64_t>);
    case kFloat32:
      return unary::MapTyped<float>(x, y, NegateFloat<float, uint32_t>);
    // This default is reached only for kFloat64, because the accepted check has already refused
    // every other type.
    default:
      return unary::MapTyped<double>(x, y, NegateFloat<double, uint64_t>);
  }
}

VANTO_REGISTER_LAYER(Neg);

}  // namespace dnn
}  // namespace vanto
