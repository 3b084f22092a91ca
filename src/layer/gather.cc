/*
 * Gathers slices of a tensor along one axis by index, and holds helpers reused by the other
 * index-selecting layers. Forward canonicalises the axis and checks the index type, data type and
 * output. It then validates every index into per-instance scratch and copies each chosen slice
 * with memcpy, block by block over the axes before the gather axis.
 */
#include "layer/gather.h"

#include <cstring>
#include <new>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace gather {

void LogIndexOutOfRange(int64_t value, uint64_t extent) {
  VANTO_LOG(LS_ERROR) << "index " << value << " out of range for " << extent << "\n";
}

bool DataTypeSupported(const char* label, TypeFlag dtype) {
  if (dtype == kInt8 || dtype == kInt32 || dtype == kFloat32) return true;
  VANTO_OP_ERROR(label) << "data type only support int8, int32, float";
  return false;
}

bool CanonicalAxisIn(const NDArray& data, int axis, uint32_t* out) {
  const int a = data.CanonicalAxis(axis);
  if (a < 0 || static_cast<uint32_t>(a) >= data.ndim()) return false;
  *out = static_cast<uint32_t>(a);
  return true;
}

}  // namespace gather

namespace {

// Index k of the tensor as a signed 64-bit value.
int64_t IndexAt(const void* indices, bool wide, uint64_t k) {
  return wide ? static_cast<const int64_t*>(indices)[k] : static_cast<const int32_t*>(indices)[k];
}

}  // namespace

int Gather::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", 0, "Gather");
}

int Gather::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("Gather", inputs.size(), outputs.size(), 2, 1)) return -1;
  const NDArray& data = *inputs[0];
  const NDArray& indices = *inputs[1];
  NDArray* y = outputs[0];
  uint32_t axis = 0;
  if (!gather::CanonicalAxisIn(data, axis_, &axis)) return -1;
  if (indices.dtype() != kInt32 && indices.dtype() != kInt64) {
    VANTO_OP_ERROR("Gather") << "indices tensor data type only support int32, int64";
    return -1;
  }
  if (!gather::DataTypeSupported("Gather", data.dtype())) return -1;
  const TShape& ds = data.Shape();
  const uint32_t extent = ds[axis];
  // For data (2,5,3), axis 1 and four indices: outer = 2, inner = 3 and extent = 5, so the output
  // must hold 2 * 4 * 3 = 24 elements.
  const uint64_t outer = ExtentProduct(ds, 0, axis);
  const uint64_t inner = ExtentProduct(ds, axis + 1, ds.ndim());
  const uint64_t count = ElementCount(indices.Shape());
  if (!OutputFits("Gather", *y, data.dtype(), CountProduct(CountProduct(outer, count), inner))) {
    return -1;
  }
  // With no indices there is nothing to copy, and the index data is never read.
  if (count == 0) return 0;
  const void* idx = indices.RawData();
  if (idx == nullptr) return -1;
  const bool wide = indices.dtype() == kInt64;
  InstanceScratch<std::vector<uint32_t>>::Lease scratch(&rows_);
  std::vector<uint32_t>& rows = *scratch;
  try {
    // An allocation failure becomes the -1 return instead of an exception.
    rows.resize(count);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Every bad index is reported before the call fails.
  bool ok = true;
  for (uint64_t k = 0; k < count; ++k) {
    const int64_t v = IndexAt(idx, wide, k);
    // Negative indices wrap once: with extent 5, -1 becomes 4, while -6 stays negative and is
    // reported.
    const int64_t n = v < 0 ? v + int64_t{extent} : v;
    if (n < 0 || n >= int64_t{extent}) {
      gather::LogIndexOutOfRange(v, extent);
      ok = false;
    } else {
      rows[k] = static_cast<uint32_t>(n);
    }
  }
  if (!ok) return -1;
  // Indices are checked first, so even an empty slice still refuses bad indices before returning.
  if (outer * inner == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(data.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (src == nullptr || dst == nullptr) return -1;
  const size_t row = inner * TypeSizeOf(data.dtype());
  const uint32_t* picked = rows.data();  // held apart from the kept vector in the loop
  for (uint64_t o = 0; o < outer; ++o) {
    const uint8_t* block = src + o * extent * row;
    // Each outer block spans extent * row bytes. The chosen rows are written back to back, so dst
    // advances by one row per index.
    for (uint64_t k = 0; k < count; ++k, dst += row) std::memcpy(dst, block + picked[k] * row, row);
  }
  return 0;
}

VANTO_REGISTER_LAYER(Gather);

}  // namespace dnn
}  // namespace vanto
