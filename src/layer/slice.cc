/*
 * Slices a tensor in three steps. Forward checks the input and output counts. RegularizeParams
 * then turns the starts, ends and optional axes and steps tensors into one clamped start, end and
 * step per data dimension. Last, the selected elements are copied into the output, either in one
 * call when no dimension is cut or as rows that are each a contiguous block of the source. The
 * vectors for both stages live in per-instance scratch and are reassigned or resized on each call.
 */
#include "layer/slice.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace slice {
namespace {

#define VANTO_SLICE_ERROR VANTO_OP_ERROR("slice")

bool IsElementType(TypeFlag t) { return t >= kBool && t <= kFloat64 && t != kFloat16; }

template <typename T>
T Load(const void* data, uint32_t i) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(data) + size_t{i} * sizeof(T), sizeof(T));
  return v;
}

// Element i of an index tensor as a signed 64-bit value: integers by value
// (uint64 by bit pattern), bool as 0 or 1, floats truncated (saturating, NaN
// giving 0).
int64_t IndexValue(const void* data, TypeFlag t, uint32_t i) {
  switch (t) {
    case kBool:
      return Load<uint8_t>(data, i) != 0;
    case kUint8:
      return Load<uint8_t>(data, i);
    case kInt8:
      return Load<int8_t>(data, i);
    case kUint16:
      return Load<uint16_t>(data, i);
    case kInt16:
      return Load<int16_t>(data, i);
    case kUint32:
      return Load<uint32_t>(data, i);
    case kInt32:
      return Load<int32_t>(data, i);
    case kUint64:
      return static_cast<int64_t>(Load<uint64_t>(data, i));
    case kInt64:
      return Load<int64_t>(data, i);
    case kFloat32:
      return vrt::SaturatingCast<int64_t>(Load<float>(data, i));
    case kFloat64:
      return vrt::SaturatingCast<int64_t>(Load<double>(data, i));
    default:
      return 0;
  }
}

// An axis entry: 64-bit integers by their low 32 bits, floats truncated.
int32_t AxisValue(const void* data, TypeFlag t, uint32_t i) {
  if (t == kFloat32) return vrt::SaturatingCast<int32_t>(Load<float>(data, i));
  if (t == kFloat64) return vrt::SaturatingCast<int32_t>(Load<double>(data, i));
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(IndexValue(data, t, i))));
}

// The stored step is zero (floats tested before truncation).
bool RawIsZero(const void* data, TypeFlag t, uint32_t i) {
  // A float step such as 0.5 is nonzero here, though IndexValue later truncates it to 0. The
  // normalisation loop then rejects that zero.
  if (t == kFloat32) return Load<float>(data, i) == 0.0f;
  if (t == kFloat64) return Load<double>(data, i) == 0.0;
  return IndexValue(data, t, i) == 0;
}

// An index tensor's elements (it is one-dimensional); false when it has
// elements but no storage.
bool Elements(const NDArray* t, const void** data, uint32_t* count) {
  *count = t == nullptr ? 0 : t->Shape()[0];
  *data = *count == 0 ? nullptr : t->RawData();
  // A null tensor gives count 0 and no data. The call fails only when a nonempty tensor has no
  // storage, and it logs nothing itself.
  return *count == 0 || *data != nullptr;
}

}  // namespace

// Works in unsigned arithmetic so that e - s cannot overflow. For s = 0, e = 5, t = 2 it gives (5
// - 0 - 1) / 2 + 1 = 3, the indices 0, 2 and 4.
uint64_t Extent(int64_t s, int64_t e, int64_t t) {
  if (t > 0)
    return e <= s ? 0
                  : (static_cast<uint64_t>(e) - static_cast<uint64_t>(s) - 1) /
                            static_cast<uint64_t>(t) +
                        1;
  // Negating in unsigned form gives the step's magnitude even for the most negative int64. For s =
  // 4, e = -1, t = -2 it gives (4 + 1 - 1) / 2 + 1 = 3, the indices 4, 2 and 0.
  const uint64_t back = 0 - static_cast<uint64_t>(t);
  return s <= e ? 0 : (static_cast<uint64_t>(s) - static_cast<uint64_t>(e) - 1) / back + 1;
}

int RegularizeParams(const NDArray* data, const NDArray* output, const NDArray* starts,
                     const NDArray* ends, const NDArray* axes, const NDArray* steps,
                     std::vector<int64_t>& start, std::vector<int64_t>& end,
                     std::vector<int64_t>& step) {
  const uint32_t r = data->ndim();
  if (output->ndim() != r || starts->ndim() != 1 || ends->ndim() != 1 ||
      (axes != nullptr && axes->ndim() != 1) || (steps != nullptr && steps->ndim() != 1)) {
    VANTO_SLICE_ERROR << "input dim != output dim, or starts dim !=1 or ends dim != 1 or axes "
                         "dim !=1 or steps dim != 1!";
    return -1;
  }
  const TShape& dims = data->Shape();
  // The defaults select each dimension whole, and entries named by the index tensors overwrite
  // them.
  start.assign(r, 0);
  end.assign(dims.begin(), dims.end());
  step.assign(r, 1);

  const TypeFlag t = starts->dtype();
  if (!IsElementType(t)) {
    LogUnknownType(t);
    return -1;
  }
  if (ends->dtype() != t || (axes != nullptr && axes->dtype() != t) ||
      (steps != nullptr && steps->dtype() != t)) {
    VANTO_SLICE_ERROR << "starts, ends, axes and steps should have the same dtype";
    return -1;
  }
  const void *s_data, *e_data, *a_data, *t_data;
  uint32_t n_starts, n_ends, n_axes, n_steps;
  if (!Elements(starts, &s_data, &n_starts) || !Elements(ends, &e_data, &n_ends) ||
      !Elements(axes, &a_data, &n_axes) || !Elements(steps, &t_data, &n_steps)) {
    return -1;
  }

  if (axes != nullptr) {
    if (n_axes > r) {
      VANTO_SLICE_ERROR << "axes size must not be larger than input tensor dim size";
      return -1;
    }
    if (n_starts != n_axes) {
      VANTO_SLICE_ERROR << "starts size must be the same with axes' size";
      return -1;
    }
    for (uint32_t i = 0; i < n_axes; ++i) {
      // Axes may be negative and are made canonical against the data rank. Starts are stored as
      // each axis is checked, so a repeated axis keeps its last entry.
      const int a = data->CanonicalAxis(AxisValue(a_data, t, i));
      if (a < 0 || static_cast<uint32_t>(a) >= r) return -1;  // CanonicalAxis logged it
      start[static_cast<uint32_t>(a)] = IndexValue(s_data, t, i);
    }
    // Every axis is in range from here on.
    auto named = [&](uint32_t i) {
      return static_cast<uint32_t>(data->CanonicalAxis(AxisValue(a_data, t, i)));
    };
    if (n_ends != n_axes) {
      VANTO_SLICE_ERROR << "ends size must be the same with axes' size";
      return -1;
    }
    for (uint32_t i = 0; i < n_axes; ++i) end[named(i)] = IndexValue(e_data, t, i);
    if (steps != nullptr) {
      if (n_steps != n_axes) {
        VANTO_SLICE_ERROR << "steps size must be the same with axes' size";
        return -1;
      }
      for (uint32_t i = 0; i < n_axes; ++i) {
        if (RawIsZero(t_data, t, i)) {
          VANTO_SLICE_ERROR << "steps size must not be 0!";
          return -1;
        }
        step[named(i)] = IndexValue(t_data, t, i);
      }
    } else if (n_axes != r) {
      VANTO_SLICE_ERROR << "axes' size must be the same with input tensor dim size when missing "
                           "steps";
      return -1;
    }
  } else {
    if (n_starts != r) {
      VANTO_SLICE_ERROR << "starts size must be the same with input tensor dim size when missing "
                           "steps";
      return -1;
    }
    // Without axes, entry i of each index tensor belongs to dimension i. Zero steps are not tested
    // here; the loop below catches them after conversion.
    for (uint32_t i = 0; i < r; ++i) start[i] = IndexValue(s_data, t, i);
    if (n_ends != r) {
      VANTO_SLICE_ERROR << "ends size must be the same with axes' size";
      return -1;
    }
    for (uint32_t i = 0; i < r; ++i) end[i] = IndexValue(e_data, t, i);
    if (steps != nullptr) {
      if (n_steps != r) {
        VANTO_SLICE_ERROR << "steps size must be the same with axes' size";
        return -1;
      }
      for (uint32_t i = 0; i < r; ++i) step[i] = IndexValue(t_data, t, i);
    }
  }

  for (uint32_t i = 0; i < r; ++i) {
    const int64_t d = dims[i];
    int64_t& s = start[i];
    int64_t& e = end[i];
    // Clamps the range into the data. For d = 5, start -1, end -6 and step -1 give s = 4 and e =
    // -1; start 7 clamps to 4, and start -7 becomes -2 and then 0.
    if (s >= d) {
      s = d - 1;
    } else if (s < 0) {
      s += d;
    }
    if (s < 0) s = 0;
    if (e > d) {
      e = d;
    } else if (e < 0) {
      e += d;
    }
    // A negative step may run down to index 0, so its end is held at -1, one before the first
    // element. End -9 on d = 5 becomes -4, then -1.
    if (step[i] < 0 && e < -1) e = -1;
    // An empty dimension collapses to the empty range 0 to 0, whatever the step.
    if (d == 0) s = e = 0;
    // Checked after conversion, this catches zero steps given without axes and float steps that
    // truncate to zero.
    if (step[i] == 0) {
      VANTO_SLICE_ERROR << "steps size must not be 0!";
      return -1;
    }
    if (step[i] > 0 && s > e) {
      VANTO_SLICE_ERROR << "starts must be smaller than ends when steps is postive!";
      return -1;
    }
    if (step[i] < 0 && s < e) {
      VANTO_SLICE_ERROR << "starts must be larger than ends when steps is negative!";
      return -1;
    }
  }
  return 0;
}

}  // namespace slice

int Slice::Init(const AttributeMap& attributes) {
  return ReadValue(attributes, &num_args_, "num_args", "Slice");
}

int Slice::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (inputs.size() < 3 || inputs.size() > 5) {
    VANTO_SLICE_ERROR << "input tensor's size must be [3,5]!";
    return -1;
  }
  if (outputs.size() != 1) {
    VANTO_SLICE_ERROR << "output tensor's size must be 1!";
    return -1;
  }
  const NDArray& data = *inputs[0];
  NDArray& out = *outputs[0];
  // The fourth input, when present, is always axes and the fifth is steps, so steps cannot be
  // given without axes.
  const NDArray* axes = inputs.size() >= 4 ? inputs[3] : nullptr;
  const NDArray* steps = inputs.size() == 5 ? inputs[4] : nullptr;
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  std::vector<int64_t>& start = scratch->start;
  std::vector<int64_t>& end = scratch->end;
  std::vector<int64_t>& step = scratch->step;
  if (slice::RegularizeParams(&data, &out, inputs[1], inputs[2], axes, steps, start, end, step) !=
      0) {
    return -1;
  }
  const TypeFlag dtype = data.dtype();
  if (!slice::IsElementType(dtype)) {
    LogUnknownType(dtype);
    return -1;
  }
  if (out.dtype() != dtype) {
    VANTO_SLICE_ERROR << "output tensor's dtype must be equal with input tensor's dtype!";
    return -1;
  }
  const uint32_t r = data.ndim();
  const TShape& dims = data.Shape();
  std::vector<uint64_t>& extent = scratch->extent;
  extent.resize(r);
  uint64_t count = 1;
  uint32_t lead = 0;  // dimensions [lead, r) are taken whole
  for (uint32_t i = 0; i < r; ++i) {
    // A dimension is whole only when it runs from start 0 to end d with step 1. Lead ends up one
    // past the last dimension that is not whole.
    const bool whole = end[i] - start[i] == dims[i] && step[i] == 1;
    extent[i] = whole ? dims[i] : slice::Extent(start[i], end[i], step[i]);
    if (!whole) lead = i + 1;
    count *= extent[i];
  }
  // Only the element total is compared, so an output shaped {3, 2} may take a whole {2, 3} slice.
  if (out.Shape().ProdSize() != count) {
    VANTO_SLICE_ERROR << "output tensor's size must be equal with operator final compute result "
                         "size!";
    return -1;
  }
  if (count == 0) return 0;
  const size_t size = TypeSizeOf(dtype);
  const auto* src = static_cast<const uint8_t*>(data.RawData());
  auto* dst = static_cast<uint8_t*>(out.RawData());
  if (src == nullptr || dst == nullptr) return -1;
  // When every dimension is whole, including rank 0 where count is 1, the data is copied in one
  // call.
  if (lead == 0) return out.SyncCopyFrom(src, count) ? 0 : -1;
  // Output rows in order. A row is the whole trailing dimensions, widened by
  // the last sliced dimension when that one steps by 1; the rows are counted
  // over the dimensions before it.
  std::vector<uint64_t>& stride = scratch->stride;  // bytes per index step
  stride.resize(r);
  uint64_t below = size;
  // These are row-major byte strides: float dims {2, 4, 3} give 48, 12 and 4.
  for (uint32_t i = r; i-- > 0;) {
    stride[i] = below;
    below *= dims[i];
  }
  // Take {2, 4, 3} sliced from 1 to 3 on axis 1. Then last = 1 and the row is widened: it is 2 *
  // 12 = 24 bytes from byte 12. Index walks axis 0 only and copies elements 3 to 8, then 15 to 20.
  const uint32_t last = lead - 1;
  const bool widened = step[last] == 1;
  const uint32_t walked = widened ? last : lead;
  const uint64_t row = widened ? extent[last] * stride[last] : stride[last];
  const uint64_t row_base = widened ? static_cast<uint64_t>(start[last]) * stride[last] : 0;
  // Plain pointers into the kept arrays, which the row copies could
  // otherwise be taken to change.
  scratch->index.assign(walked, 0);
  uint64_t* index = scratch->index.data();
  const int64_t* first = start.data();
  const int64_t* steps_of = step.data();
  const uint64_t* strides = stride.data();
  const uint64_t* extents = extent.data();
  // Each pass adds the byte offsets of the walked indices to row_base, copies one row, then
  // advances index like an odometer with the last walked dimension fastest. When walked is 0, the
  // single row covers the whole output.
  for (uint64_t done = 0; done < count * size; done += row, dst += row) {
    uint64_t at = row_base;
    for (uint32_t k = 0; k < walked; ++k) {
      // The signed product handles negative steps. Start 4 with step -2 reads indices 4, 2 and 0,
      // all nonnegative after normalisation.
      at += static_cast<uint64_t>(first[k] + static_cast<int64_t>(index[k]) * steps_of[k]) *
            strides[k];
    }
    std::memcpy(dst, src + at, row);
    for (uint32_t k = walked; k-- > 0;) {
      if (++index[k] < extents[k]) break;
      index[k] = 0;
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(Slice);

}  // namespace dnn
}  // namespace vanto
