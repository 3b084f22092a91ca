/*
 * Builds an arithmetic sequence from three one-element tensors, start, limit and delta, that share
 * one type. Forward validates the input counts, the types and that each input holds data, then
 * dispatches on the type to Run. Run reads the first element of each input and computes the
 * element count: a float ceiling that refuses NaN, or an exact 128-bit integer ceiling. It then
 * checks that the output can hold that count and writes each element from its index.
 */
#include "layer/range.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {
namespace {

template <typename T>
T First(const NDArray& t) {
  T v;
  // memcpy reads the first element without assuming the buffer is aligned for T; Forward has
  // already ensured that an element exists.
  std::memcpy(&v, t.RawData(), sizeof(T));
  return v;
}

// ceil((limit - start) / delta) in single precision, saturated to the
// int32 range; false for a NaN quotient, which counts nothing.
bool FloatCount(float start, float limit, float delta, int64_t* n) {
  // For start 1, limit 2.5 and delta 0.5 this gives ceil(3) = 3, so the values are 1, 1.5 and 2. A
  // zero delta with start equal to limit gives 0/0 = NaN and is refused; with unequal bounds the
  // result is an infinity, which is saturated.
  const float q = std::ceil((limit - start) / delta);
  if (std::isnan(q)) return false;
  *n = q >= 2147483648.0f ? INT32_MAX : q <= -2147483648.0f ? INT32_MIN : static_cast<int64_t>(q);
  return true;
}

// max(ceil((limit - start) / delta), 0) exactly; 0 for delta 0. The count
// is clamped to the 32-bit range.
template <typename T>
int64_t IntegerCount(T start, T limit, T delta) {
  if (delta == 0) return 0;
  // 128 bits can hold limit - start for any int64 pair, even INT64_MAX - INT64_MIN.
  const __int128 diff = static_cast<__int128>(limit) - start;
  const __int128 d = delta;
  // A diff and delta of opposite signs, or a zero diff, give an empty range.
  if ((diff > 0) != (d > 0) || diff == 0) return 0;
  // Division truncates toward zero, and the offset turns it into a ceiling: diff 7 and delta 3
  // give (7 + 3 - 1) / 3 = 3, and diff -7 and delta -3 give (-7 - 3 + 1) / -3 = 3.
  const __int128 q = (diff + d + (d > 0 ? -1 : 1)) / d;  // ceiling of a positive quotient
  return q > INT32_MAX ? INT32_MAX : static_cast<int64_t>(q);
}

template <typename T>
void Fill(T start, T delta, int64_t n, void* out) {
  auto* dst = static_cast<T*>(out);
  if constexpr (std::is_floating_point<T>::value) {
    // Each element is computed from its index instead of a running sum, so rounding errors do not
    // accumulate.
    for (int64_t i = 0; i < n; ++i) dst[i] = std::fma(delta, static_cast<float>(i), start);
  } else {
    // start + i * delta, wrapping in the element type (16-bit values are
    // computed in 32 unsigned bits, which wrap the same way modulo 2^16).
    using U = std::conditional_t<(sizeof(T) < 4), uint32_t, std::make_unsigned_t<T>>;
    for (int64_t i = 0; i < n; ++i) {
      dst[i] = static_cast<T>(static_cast<U>(start) + static_cast<U>(i) * static_cast<U>(delta));
    }
  }
}

template <typename T>
int Run(const NDArray& start, const NDArray& limit, const NDArray& delta, NDArray* y) {
  const T s = First<T>(start), l = First<T>(limit), d = First<T>(delta);
  int64_t n = 0;
  if constexpr (std::is_floating_point<T>::value) {
    if (!FloatCount(s, l, d, &n)) {
      VANTO_OP_ERROR("Range") << "(limit - start) / delta is NaN";
      return -1;
    }
  } else {
    n = IntegerCount<T>(s, l, d);
  }
  // at_least lets the output be larger than n; elements past n keep their contents.
  if (!OutputFits("Range", *y, start.dtype(), n > 0 ? static_cast<uint64_t>(n) : 0,
                  /*at_least=*/true)) {
    return -1;
  }
  // A zero or negative count writes nothing and succeeds.
  if (n <= 0) return 0;
  void* out = y->RawData();
  if (out == nullptr) return -1;
  Fill<T>(s, d, n, out);
  return 0;
}

}  // namespace

int Range::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("Range", inputs.size(), outputs.size(), 3, 1)) return -1;
  const NDArray& start = *inputs[0];
  const NDArray& limit = *inputs[1];
  const NDArray& delta = *inputs[2];
  NDArray* y = outputs[0];
  // The types must match because Run reads all three inputs with one width.
  if (start.dtype() != limit.dtype()) {
    VANTO_OP_ERROR("Range") << "start's data type not equal to limit's data type!";
    return -1;
  }
  if (start.dtype() != delta.dtype()) {
    VANTO_OP_ERROR("Range") << "start's data type not equal to delta's data type!";
    return -1;
  }
  const TypeFlag dtype = start.dtype();
  if (dtype != kFloat32 && dtype != kInt16 && dtype != kInt32 && dtype != kInt64) {
    VANTO_OP_ERROR("Range") << "data type only support float, int16, int32, int64";
    return -1;
  }
  for (const NDArray* t : {&start, &limit, &delta}) {
    if (ElementCount(t->Shape()) == 0) {
      VANTO_OP_ERROR("Range") << "start, limit and delta should hold one element";
      return -1;
    }
  }
  if (start.RawData() == nullptr || limit.RawData() == nullptr || delta.RawData() == nullptr) {
    return -1;
  }
  switch (dtype) {
    case kFloat32:
      return Run<float>(start, limit, delta, y);
    case kInt16:
      return Run<int16_t>(start, limit, delta, y);
    case kInt32:
      return Run<int32_t>(start, limit, delta, y);
    // Only int64 is left after the type check above.
    default:
      return Run<int64_t>(start, limit, delta, y);
  }
}

VANTO_REGISTER_LAYER(Range);

}  // namespace dnn
}  // namespace vanto
