/*
 * Converts each element from the input's type to the output's type. Forward checks the source and
 * target types and that both element counts agree, copies whole when the types match, and
 * otherwise dispatches on the source type, then on the target type in ToTarget or FromBool, to a
 * single element loop. Floats become integers by saturating cast, integers become floats by
 * static_cast, and integers narrow or widen through the target's unsigned type.
 */
#include "layer/cast.h"

#include <type_traits>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace {

template <typename To, typename From>
inline To Convert(From v) {
  // Float source with integer target: per the tests, 2.9 gives 2, 1e20 gives INT32_MAX for int32,
  // and NaN gives 0.
  if constexpr (std::is_floating_point<From>::value && !std::is_floating_point<To>::value) {
    return vrt::SaturatingCast<To>(v);
  } else if constexpr (std::is_floating_point<To>::value) {
    // Integer to float rounds to the nearest value: 16777217 becomes 16777216.
    return static_cast<To>(v);
  } else {
    // Two's-complement low bits, through the unsigned type of the target.
    using U = std::make_unsigned_t<To>;
    // 300 to uint8 keeps 300 - 256 = 44; int8 -1 to uint32 sign-extends and then gives 4294967295.
    return static_cast<To>(static_cast<U>(v));
  }
}

template <typename From, typename To>
void ConvertAll(const void* src, void* dst, uint32_t n) {
  const auto* x = static_cast<const From*>(src);
  auto* y = static_cast<To*>(dst);
  for (uint32_t i = 0; i < n; ++i) y[i] = Convert<To>(x[i]);
}

// bool elements are read as bytes: any non-zero byte is 1.
template <typename To>
void ConvertBool(const void* src, void* dst, uint32_t n) {
  const auto* x = static_cast<const uint8_t*>(src);
  auto* y = static_cast<To*>(dst);
  for (uint32_t i = 0; i < n; ++i) y[i] = static_cast<To>(x[i] != 0 ? 1 : 0);
}

template <typename From>
void ToTarget(TypeFlag to, const void* src, void* dst, uint32_t n) {
  switch (to) {
    case kUint8:
      return ConvertAll<From, uint8_t>(src, dst, n);
    case kInt8:
      return ConvertAll<From, int8_t>(src, dst, n);
    case kUint32:
      return ConvertAll<From, uint32_t>(src, dst, n);
    case kInt32:
      return ConvertAll<From, int32_t>(src, dst, n);
    case kInt64:
      return ConvertAll<From, int64_t>(src, dst, n);
    // Only kFloat32 reaches this case, since Forward refuses every other target first.
    default:
      return ConvertAll<From, float>(src, dst, n);
  }
}

void FromBool(TypeFlag to, const void* src, void* dst, uint32_t n) {
  switch (to) {
    case kUint8:
      return ConvertBool<uint8_t>(src, dst, n);
    case kInt8:
      return ConvertBool<int8_t>(src, dst, n);
    case kUint32:
      return ConvertBool<uint32_t>(src, dst, n);
    case kInt32:
      return ConvertBool<int32_t>(src, dst, n);
    case kInt64:
      return ConvertBool<int64_t>(src, dst, n);
    default:
      return ConvertBool<float>(src, dst, n);
  }
}

}  // namespace

int Cast::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  NDArray& y = *outputs[0];
  const TypeFlag from = x.dtype(), to = y.dtype();
  if (from != kBool && from != kUint8 && from != kInt8 && from != kInt32 && from != kInt64 &&
      from != kFloat32) {
    VANTO_OP_ERROR("Cast") << "from type only support int8, int32, int64, float, uint8, bool";
    return -1;
  }
  if (to != kUint8 && to != kInt8 && to != kUint32 && to != kInt32 && to != kInt64 &&
      to != kFloat32) {
    VANTO_OP_ERROR("Cast") << "to type only support int32, int64, float, int8, uint8, uint32";
    return -1;
  }
  // Both counts are taken as 32-bit products of the extents.
  const uint32_t n = y.Shape().ProdSize();
  if (x.Shape().ProdSize() != n) {
    VANTO_OP_ERROR("Cast") << "output size is not equal input size";
    return -1;
  }
  // Matching types are copied as they are, whatever the element count.
  if (from == to) return CopyWhole(x, &y) ? 0 : -1;
  // Zero elements: nothing to convert.
  if (n == 0) return 0;
  const void* src = x.RawData();
  void* dst = y.RawData();
  if (src == nullptr || dst == nullptr) return -1;
  switch (from) {
    case kBool:
      FromBool(to, src, dst, n);
      break;
    case kUint8:
      ToTarget<uint8_t>(to, src, dst, n);
      break;
    case kInt8:
      ToTarget<int8_t>(to, src, dst, n);
      break;
    case kInt32:
      ToTarget<int32_t>(to, src, dst, n);
      break;
    case kInt64:
      ToTarget<int64_t>(to, src, dst, n);
      break;
    // Only float32 reaches this case, as the source check refused the rest.
    default:
      ToTarget<float>(to, src, dst, n);
      break;
  }
  return 0;
}

VANTO_REGISTER_LAYER(Cast);

}  // namespace dnn
}  // namespace vanto
