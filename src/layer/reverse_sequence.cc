/*
 * Implements ReverseSequence. Init reads the two axes, defaulting batch_axis to 1 and time_axis to
 * 0. Forward checks blob counts, types, axes, shapes, every sequence length and storage overlap.
 * It then dispatches by element width to a template that copies each contiguous inner run to its
 * reversed time position. Types of equal width share one instantiation, since only their bytes are
 * moved.
 */
#include "layer/reverse_sequence.h"

#include <algorithm>
#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

template <typename T>
void ReverseSequenceHelper(const TShape& shape, const T* input, const int64_t* lens, T* output,
                           int batch_axis, int time_axis) {
  // a is the outer of the two axes and c the inner, whichever is batch or time. The shape splits
  // into outer, a, middle, c and inner blocks.
  const uint32_t a = static_cast<uint32_t>(std::min(batch_axis, time_axis));
  const uint32_t c = static_cast<uint32_t>(std::max(batch_axis, time_axis));
  const uint64_t outer = ExtentProduct(shape, 0, a);
  const uint64_t middle = ExtentProduct(shape, a + 1, c);
  const uint64_t inner = ExtentProduct(shape, c + 1, shape.ndim());
  const uint32_t na = shape[a], nc = shape[c];
  // When batch is the outer axis, i indexes batch and j indexes time; otherwise the roles swap.
  const bool batch_first = static_cast<uint32_t>(batch_axis) == a;
  const size_t bytes = inner * sizeof(T);
  // Element strides of one step along c, along the middle axes and along a.
  const uint64_t step_c = inner, step_m = nc * inner, step_a = middle * step_m;
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint32_t i = 0; i < na; ++i) {
      for (uint64_t m = 0; m < middle; ++m) {
        for (uint32_t j = 0; j < nc; ++j) {
          const uint32_t b = batch_first ? i : j;
          const uint32_t t = batch_first ? j : i;
          const int64_t len = lens[b];
          // A time index below the row's length maps to len - 1 - t, and later ones stay put. For
          // example, with len 3, t = 0 goes to 2, t = 1 stays 1 and t = 3 stays 3. A length of 0
          // leaves the whole row in place.
          const uint32_t to = t < len ? static_cast<uint32_t>(len - 1 - t) : t;
          const uint32_t ti = batch_first ? i : to;
          const uint32_t tj = batch_first ? to : j;
          const uint64_t at = m * step_m + j * step_c;
          // Only the time coordinate changes between source and destination. Each call moves one
          // run of inner contiguous elements.
          std::memcpy(output + (o * na + ti) * step_a + m * step_m + tj * step_c,
                      input + (o * na + i) * step_a + at, bytes);
        }
      }
    }
  }
}

// One instantiation per element width; Forward reinterprets other types of that width as these.
template void ReverseSequenceHelper<uint8_t>(const TShape&, const uint8_t*, const int64_t*,
                                             uint8_t*, int, int);
template void ReverseSequenceHelper<uint16_t>(const TShape&, const uint16_t*, const int64_t*,
                                              uint16_t*, int, int);
template void ReverseSequenceHelper<float>(const TShape&, const float*, const int64_t*, float*,
                                           int, int);
template void ReverseSequenceHelper<double>(const TShape&, const double*, const int64_t*, double*,
                                            int, int);

ReverseSequence::~ReverseSequence() = default;

int ReverseSequence::Init(const AttributeMap& attributes) {
  // A failed batch_axis read stops Init before time_axis is read.
  if (ReadValueWithDefault(attributes, &batch_axis_, "batch_axis", 1, "ReverseSequence") != 0) {
    return -1;
  }
  return ReadValueWithDefault(attributes, &time_axis_, "time_axis", 0, "ReverseSequence");
}

int ReverseSequence::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("ReverseSequence", inputs.size(), outputs.size(), 2, 1)) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& lens = *inputs[1];
  NDArray* y = outputs[0];
  if (x.dtype() != y->dtype()) {
    VANTO_OP_ERROR("ReverseSequence") << "input's dtype not equal output's dtype.";
    return -1;
  }
  const TShape& xs = x.Shape();
  const uint32_t r = xs.ndim();
  if (r < 2) {
    VANTO_OP_ERROR("ReverseSequence") << "Tensor of rank r >= 2.";
    return -1;
  }
  if (!IsElevenType(x.dtype())) {
    LogUnsupportedDtype("ReverseSequence",
                        "double, float, uint64, int64, int32, uint32, int16, uint16, int8, "
                        "uint8 and bool",
                        x.dtype());
    return -1;
  }
  if (lens.dtype() != kInt64) {
    LogUnsupportedDtype("ReverseSequence", "int64", lens.dtype());
    return -1;
  }
  // Both axes are checked against the rank before they are used to index the shape.
  if (batch_axis_ < 0 || time_axis_ < 0 || static_cast<uint32_t>(batch_axis_) >= r ||
      static_cast<uint32_t>(time_axis_) >= r) {
    VANTO_OP_ERROR("ReverseSequence") << "batch_axis and time_axis must be in [0, rank).";
    return -1;
  }
  // A count at or above kTooManyElements is refused with the same record as a shape mismatch.
  const uint64_t count = ElementCount(xs);
  if (y->Shape() != xs || count >= kTooManyElements) {
    VANTO_OP_ERROR("ReverseSequence") << "output shape or dtype does not match input";
    return -1;
  }
  const uint64_t n = ElementCount(lens.Shape());
  // There must be exactly one length per batch entry.
  if (n != xs[batch_axis_]) {
    VANTO_OP_ERROR("ReverseSequence") << "The length of sequence_lens = input_shape[batch_axis].";
    return -1;
  }
  // With no batch entries nothing is read, so a null pointer is accepted.
  const int64_t* len = n != 0 ? lens.Dptr<int64_t>() : nullptr;
  if (n != 0 && len == nullptr) return -1;
  for (uint64_t i = 0; i < n; ++i) {
    // No length may exceed the time extent, otherwise len - 1 - t would land past the end of the
    // time axis.
    if (len[i] > int64_t{xs[time_axis_]}) {
      VANTO_OP_ERROR("ReverseSequence") << "The value of sequence_lens <= input_shape[time_axis].";
      return -1;
    }
  }
  // Equal axes are checked only after the length checks, so those records come first when both
  // fail.
  if (batch_axis_ == time_axis_) {
    VANTO_OP_ERROR("ReverseSequence") << "batch_axis and time_axis must be different.";
    return -1;
  }
  // An empty tensor succeeds without touching either storage.
  if (count == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(x.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (src == nullptr || dst == nullptr) return -1;
  const size_t bytes = count * TypeSizeOf(x.dtype());
  // Overlapping byte ranges are refused, because the template would read input runs that earlier
  // copies may already have overwritten.
  if (src < dst + bytes && dst < src + bytes) {
    VANTO_OP_ERROR("ReverseSequence") << "input and output must not share storage.";
    return -1;
  }
  // Any width other than 1, 2 or 4 takes the 8-byte copy.
  switch (TypeSizeOf(x.dtype())) {
    case 1:
      ReverseSequenceHelper(xs, src, len, dst, batch_axis_, time_axis_);
      break;
    case 2:
      ReverseSequenceHelper(xs, reinterpret_cast<const uint16_t*>(src), len,
                            reinterpret_cast<uint16_t*>(dst), batch_axis_, time_axis_);
      break;
    case 4:
      ReverseSequenceHelper(xs, reinterpret_cast<const float*>(src), len,
                            reinterpret_cast<float*>(dst), batch_axis_, time_axis_);
      break;
    default:
      ReverseSequenceHelper(xs, reinterpret_cast<const double*>(src), len,
                            reinterpret_cast<double*>(dst), batch_axis_, time_axis_);
      break;
  }
  return 0;
}

VANTO_REGISTER_LAYER(ReverseSequence);

}  // namespace dnn
}  // namespace vanto
