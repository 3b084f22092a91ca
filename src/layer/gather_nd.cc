/*
 * For each tuple along the last axis of an int64 index tensor, copies the contiguous data slice it
 * addresses into consecutive places of the output. The offsets of all tuples are computed and
 * bounds-checked before the first byte is copied, so a bad tuple leaves the output unwritten.
 */
#include "layer/gather_nd.h"

#include <cstring>
#include <new>

#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {

int GatherND::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("GatherND", inputs.size(), outputs.size(), 2, 1)) return -1;
  const NDArray& data = *inputs[0];
  const NDArray& indices = *inputs[1];
  NDArray* y = outputs[0];
  if (indices.dtype() != kInt64) {
    LogUnsupportedDtype("GatherND", "int64", indices.dtype());
    return -1;
  }
  if (!gather::DataTypeSupported("GatherND", data.dtype())) return -1;
  const TShape& ds = data.Shape();
  const TShape& is = indices.Shape();
  // n is the tuple length; rank-0 indices and tuples longer than the data's rank are refused.
  const uint32_t n = is.ndim() == 0 ? 0 : is[is.ndim() - 1];
  if (is.ndim() == 0 || n > ds.ndim()) {
    VANTO_LOG(LS_ERROR) << "index shape " << is << " is invalid for input shape " << ds << "\n";
    return -1;
  }
  // Indices (3,2) on data (2,2) give 3 tuples of 2 coordinates, each addressing a slice of 1
  // element.
  const uint64_t tuples = n == 0 ? 0 : ElementCount(is) / n;
  const uint64_t slice = ExtentProduct(ds, n, ds.ndim());
  if (!OutputFits("GatherND", *y, data.dtype(), CountProduct(tuples, slice))) return -1;
  if (tuples == 0 || slice == 0) return 0;
  const int64_t* idx = indices.Dptr<int64_t>();
  if (idx == nullptr) return -1;
  InstanceScratch<std::vector<uint64_t>>::Lease scratch(&offsets_);
  std::vector<uint64_t>& offsets = *scratch;
  try {
    if (!gather::TupleOffsets(ds, idx, n, tuples, &offsets)) return -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const auto* src = static_cast<const uint8_t*>(data.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (src == nullptr || dst == nullptr) return -1;
  const size_t size = TypeSizeOf(data.dtype());
  const size_t bytes = slice * size;
  // Each slice is slice * size contiguous bytes starting at its offset, written one after another.
  for (uint64_t t = 0; t < tuples; ++t, dst += bytes) {
    std::memcpy(dst, src + offsets[t] * size, bytes);
  }
  return 0;
}

VANTO_REGISTER_LAYER(GatherND);

}  // namespace dnn
}  // namespace vanto
