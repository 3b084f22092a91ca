#include "layer/onehot.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

// Truncation toward zero; NaN gives 0, values beyond the int64 range
// saturate.
int64_t FromFloating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

template <typename T>
void Widen(const void* src, int64_t* dst, uint64_t n) {
  T v;
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(&v, static_cast<const uint8_t*>(src) + i * sizeof(T), sizeof(T));
    dst[i] = static_cast<int64_t>(v);
  }
}

// The tensor's elements as signed 64-bit values in `out` (grown when
// needed): copied for int64, else converted element by element. False after
// the "Unknown type enum" record for a type without a conversion, or when
// storage is missing.
bool ToInt64(const NDArray& t, std::vector<int64_t>* out) {
  const TypeFlag dtype = t.dtype();
  if (!IsElevenType(dtype)) {
    LogUnknownType(dtype);
    return false;
  }
  const uint64_t n = ElementCount(t.Shape());
  try {
    out->resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (n == 0) return true;
  const void* src = t.RawData();
  int64_t* dst = out->data();
  if (src == nullptr) return false;
  if (dtype == kInt64) {
    std::memcpy(dst, src, n * sizeof(int64_t));
    return true;
  }
  const auto* bytes = static_cast<const uint8_t*>(src);
  switch (dtype) {
    case kBool:
      for (uint64_t i = 0; i < n; ++i) dst[i] = bytes[i] != 0;
      break;
    case kUint8:
      Widen<uint8_t>(src, dst, n);
      break;
    case kInt8:
      Widen<int8_t>(src, dst, n);
      break;
    case kUint16:
      Widen<uint16_t>(src, dst, n);
      break;
    case kInt16:
      Widen<int16_t>(src, dst, n);
      break;
    case kUint32:
      Widen<uint32_t>(src, dst, n);
      break;
    case kInt32:
      Widen<int32_t>(src, dst, n);
      break;
    case kUint64:
      std::memcpy(dst, src, n * sizeof(int64_t));  // the bit pattern, read as signed
      break;
    case kFloat32:
      for (uint64_t i = 0; i < n; ++i) {
        float v;
        std::memcpy(&v, bytes + i * 4, 4);
        dst[i] = FromFloating(v);
      }
      break;
    default:
      for (uint64_t i = 0; i < n; ++i) {
        double v;
        std::memcpy(&v, bytes + i * 8, 8);
        dst[i] = FromFloating(v);
      }
      break;
  }
  return true;
}

// output[0..n) = v; a value of one repeated byte (0 most often) is a
// memset, which the C library writes at full store bandwidth.
template <typename T>
void FillWith(T* output, uint64_t n, T v) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  if (std::all_of(bytes, bytes + sizeof(T), [&](uint8_t b) { return b == bytes[0]; })) {
    std::memset(output, bytes[0], n * sizeof(T));
  } else {
    std::fill_n(output, n, v);
  }
}

// The kernel over the element size of values and output: checks, then off
// values everywhere and on values at the selected places. `indices` is the
// call's copy; negative entries are wrapped in it.
template <typename T>
int OneHotHelper(const TShape& index_shape, int64_t* indices, const int64_t* depth_values,
                 const T* values, const TShape& out_shape, T* output, int& axis) {
  const uint32_t r = index_shape.ndim();
  if (r < 1) {
    VANTO_OP_ERROR("OneHot") << "rank must be greater than or equal 1.";
    return -1;
  }
  if (axis < 0) axis += static_cast<int>(r) + 1;
  if (axis < 0 || static_cast<uint32_t>(axis) > r) {
    VANTO_OP_ERROR("OneHot") << "The axis accepted range is [0, r], where r = rank(indices).";
    return -1;
  }
  const int64_t depth = depth_values[0];
  if (depth <= 0) {
    VANTO_OP_ERROR("OneHot") << "depth must be positive.";
    return -1;
  }
  const uint64_t n = ElementCount(index_shape);
  for (uint64_t p = 0; p < n; ++p) {
    const int64_t e = indices[p];
    if (e >= depth || e < -depth) {
      VANTO_OP_ERROR("OneHot") << "The indices range is [-depth, depth-1].";
      return -1;
    }
    if (e < 0) indices[p] = e + depth;
  }
  const uint32_t a = static_cast<uint32_t>(axis);
  bool same = out_shape.ndim() == r + 1 && int64_t{out_shape[a]} == depth;
  for (uint32_t k = 0; same && k < r; ++k) same = out_shape[k < a ? k : k + 1] == index_shape[k];
  if (!same || ElementCount(out_shape) >= kTooManyElements) {
    VANTO_OP_ERROR("OneHot") << "tmp_shape is not equal output_shape.";
    return -1;
  }
  const uint64_t total = ElementCount(out_shape);
  if (total == 0) return 0;
  if (output == nullptr) return -1;
  const T off = values[0], on = values[1];
  FillWith(output, total, off);
  const uint64_t outer = ExtentProduct(index_shape, 0, a);
  const uint64_t inner = ExtentProduct(index_shape, a, r);
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t l = 0; l < inner; ++l) {
      const uint64_t at = (o * depth + static_cast<uint64_t>(indices[o * inner + l])) * inner + l;
      output[at] = on;
    }
  }
  return 0;
}

// `indices` and `depth` are the call's int64 copies of inputs 0 and 1.
template <typename T>
int Run(const TShape& index_shape, int64_t* indices, const int64_t* depth, const NDArray& values,
        NDArray* y, int axis) {
  // Tensors without elements are not asked for an address.
  const bool has_out = ElementCount(y->Shape()) != 0;
  auto* out = has_out ? static_cast<T*>(y->RawData()) : nullptr;
  const auto* v = static_cast<const T*>(values.RawData());
  if (v == nullptr) return -1;
  return OneHotHelper(index_shape, indices, depth, v, y->Shape(), out, axis);
}

}  // namespace

int OneHot::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", -1, "OneHot");
}

int OneHot::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("OneHot", inputs.size(), outputs.size(), 3, 1)) return -1;
  const NDArray& values = *inputs[2];
  NDArray* y = outputs[0];
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  std::vector<int64_t>& indices = scratch->indices;
  std::vector<int64_t>& depth = scratch->depth;
  if (!ToInt64(*inputs[0], &indices) || !ToInt64(*inputs[1], &depth)) return -1;
  if (y->dtype() != values.dtype()) {
    VANTO_OP_ERROR("OneHot") << "output's dtype is not equal values's dtype!";
    return -1;
  }
  const size_t size = TypeSizeOf(values.dtype());
  if (values.dtype() == kFloat16 || size == 0) {
    LogUnknownType(values.dtype());
    return -1;
  }
  if (depth.empty() || ElementCount(values.Shape()) < 2) {
    VANTO_OP_ERROR("OneHot") << "depth or values has too few elements";
    return -1;
  }
  // Elements move as raw bits: one instance per element size.
  const TShape& index_shape = inputs[0]->Shape();
  switch (size) {
    case 1:
      return Run<uint8_t>(index_shape, indices.data(), depth.data(), values, y, axis_);
    case 2:
      return Run<uint16_t>(index_shape, indices.data(), depth.data(), values, y, axis_);
    case 4:
      return Run<uint32_t>(index_shape, indices.data(), depth.data(), values, y, axis_);
    default:
      return Run<uint64_t>(index_shape, indices.data(), depth.data(), values, y, axis_);
  }
}

VANTO_REGISTER_LAYER(OneHot);

}  // namespace dnn
}  // namespace vanto
