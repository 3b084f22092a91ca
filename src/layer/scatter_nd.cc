/*
 * Forward checks counts, types, the index shape and the updates size, then has
 * gather::TupleOffsets turn the index rows into slice offsets. Only after that does it copy data
 * to the output and overwrite each addressed slice in row order. The offsets sit in a vector
 * leased from offsets_ and cleared on every call, so a failed index stops the call before anything
 * is written.
 */
#include "layer/scatter_nd.h"

#include <cstring>
#include <new>

#include "layer/gather_nd.h"
#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {

int ScatterND::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("ScatterND", inputs.size(), outputs.size(), 3, 1)) return -1;
  const NDArray& data = *inputs[0];
  const NDArray& indices = *inputs[1];
  const NDArray& updates = *inputs[2];
  NDArray* y = outputs[0];
  if (indices.dtype() != kInt32) {
    LogUnsupportedDtype("ScatterND", "int32", indices.dtype());
    return -1;
  }
  if (!gather::DataTypeSupported("ScatterND", data.dtype())) return -1;
  const TShape& ds = data.Shape();
  const TShape& is = indices.Shape();
  const uint64_t count = ElementCount(ds);
  if (!OutputFits("ScatterND", *y, data.dtype(), count)) return -1;
  // n is the length of the last index dim, the number of leading coordinates in each tuple.
  const uint32_t n = is.ndim() == 0 ? 0 : is[is.ndim() - 1];
  if (is.ndim() == 0 || n > ds.ndim()) {
    VANTO_LOG(LS_ERROR) << "indices shape " << is << " is invalid for input shape " << ds << "\n";
    return -1;
  }
  if (updates.dtype() != data.dtype()) {
    VANTO_OP_ERROR("ScatterND") << "input type is not same for data and updates";
    return -1;
  }
  // With n = 0 there are no tuples. Example: data 3x2 with indices 2x1 gives n = 1, two tuples and
  // a slice of 2 elements.
  const uint64_t tuples = n == 0 ? 0 : ElementCount(is) / n;
  const uint64_t slice = ExtentProduct(ds, n, ds.ndim());
  // updates may hold more elements than the tuples address; only a shortfall is refused.
  if (ElementCount(updates.Shape()) < CountProduct(tuples, slice)) {
    VANTO_OP_ERROR("ScatterND") << "updates size does not match indices";
    return -1;
  }
  InstanceScratch<std::vector<uint64_t>>::Lease scratch(&offsets_);
  std::vector<uint64_t>& offsets = *scratch;
  offsets.clear();
  // Offsets are built only when some slice has elements to copy, so empty index tensors skip the
  // index read entirely.
  if (tuples != 0 && slice != 0) {
    const int32_t* idx = indices.Dptr<int32_t>();
    if (idx == nullptr) return -1;
    try {
      if (!gather::TupleOffsets(ds, idx, n, tuples, &offsets)) return -1;
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  // Reached only after every tuple has been resolved, so a failure above never leaves a partial
  // copy.
  if (count == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(data.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  const auto* upd = static_cast<const uint8_t*>(offsets.empty() ? nullptr : updates.RawData());
  if (src == nullptr || dst == nullptr || (!offsets.empty() && upd == nullptr)) return -1;
  const size_t size = TypeSizeOf(data.dtype());
  // memmove stays defined even if the output is the same buffer as data.
  std::memmove(dst, src, count * size);
  const size_t bytes = slice * size;
  for (uint64_t t = 0; t < offsets.size(); ++t) {
    // Offsets are element counts, scaled by the element size here. Tuple t takes updates bytes [t
    // * bytes, (t + 1) * bytes). Example: rows {2} and {0} of a 3x2 map take updates {7, 8} and
    // {9, 10}, giving {9, 10, 2, 3, 7, 8}.
    std::memcpy(dst + offsets[t] * size, upd + t * bytes, bytes);
  }
  return 0;
}

VANTO_REGISTER_LAYER(ScatterND);

}  // namespace dnn
}  // namespace vanto
