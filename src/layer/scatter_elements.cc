/*
 * Init reads the axis. Forward checks the blob counts, axis, index type, shapes, element types and
 * output size, then resolves every index into a vector leased from targets_ before anything is
 * written. Only when every index is in range does it copy data to the output and overwrite single
 * elements with updates, so a refused call leaves the output as it was.
 */
#include "layer/scatter_elements.h"

#include <cstring>
#include <new>

#include "layer/gather.h"
#include "layer/gather_elements.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int ScatterElements::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", 0, "ScatterElements");
}

int ScatterElements::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("ScatterElements", inputs.size(), outputs.size(), 3, 1)) return -1;
  const NDArray& data = *inputs[0];
  const NDArray& indices = *inputs[1];
  const NDArray& updates = *inputs[2];
  NDArray* y = outputs[0];
  uint32_t axis = 0;
  // Turns the attribute into a non-negative axis; the tests show -1 mapping to the last axis and 2
  // being refused for a rank-2 tensor.
  if (!gather::CanonicalAxisIn(data, axis_, &axis)) return -1;
  if (indices.dtype() != kInt32) {
    LogUnsupportedDtype("ScatterElements", "int32", indices.dtype());
    return -1;
  }
  const TShape& ds = data.Shape();
  const TShape& is = indices.Shape();
  // The shape check comes before the type check, so a call that fails both logs only the shape
  // message.
  if (is != updates.Shape()) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "indices shape\xEF\xBC\x9A" << is << "does not match updates shape: " << updates.Shape();
    return -1;
  }
  if (data.dtype() != updates.dtype()) {
    VANTO_OP_ERROR("ScatterElements") << "input type is not same for data and updates";
    return -1;
  }
  if (!gather::DataTypeSupported("ScatterElements", data.dtype())) return -1;
  if (!gather::IndicesAlign("ScatterElements", ds, is, axis)) return -1;
  // Element count of the data, which the output must hold in the data's type.
  const uint64_t count = ElementCount(ds);
  if (!OutputFits("ScatterElements", *y, data.dtype(), count)) return -1;

  // Every index is checked, in the order of the writes, before the copy.
  const int64_t extent = ds[axis];
  // inner is the product of the data dims after the axis, outer the product of the index dims
  // before it, and across the index extent along the axis; p = (o * across + a) * inner + k is the
  // flat position in indices and updates. Example: data 3x3, indices 2x3, axis 0 gives outer 1,
  // across 2, inner 3, extent 3.
  const uint64_t inner = ExtentProduct(ds, axis + 1, ds.ndim());
  const uint64_t outer = ExtentProduct(is, 0, axis);
  const uint64_t across = is[axis];
  const uint64_t n = ElementCount(is);
  InstanceScratch<std::vector<uint32_t>>::Lease scratch(&targets_);
  std::vector<uint32_t>& at = *scratch;
  // Growing the reused vector can throw; the failure becomes -1 before any output byte is written.
  try {
    at.resize(n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // With no indices there is nothing to read, so a null pointer is accepted only in that case.
  const int32_t* idx = n != 0 ? indices.Dptr<int32_t>() : nullptr;
  if (n != 0 && idx == nullptr) return -1;
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t k = 0; k < inner; ++k) {
      for (uint64_t a = 0; a < across; ++a) {
        const uint64_t p = (o * across + a) * inner + k;
        int64_t v = idx[p];
        // A negative index counts from the end: -1 with extent 3 becomes 2, while -4 becomes -1,
        // is still negative and is refused with the original value in the message.
        if (v < 0) v += extent;
        if (v < 0 || v >= extent) {
          VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
              << "index " << idx[p] << " out of range for" << extent;
          return -1;
        }
        at[p] = static_cast<uint32_t>(v);
      }
    }
  }
  // Reached only after every index has passed, so an empty data tensor succeeds with nothing to
  // copy.
  if (count == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(data.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  const auto* upd = static_cast<const uint8_t*>(n != 0 ? updates.RawData() : nullptr);
  if (src == nullptr || dst == nullptr || (n != 0 && upd == nullptr)) return -1;
  const size_t size = TypeSizeOf(data.dtype());
  // memmove is used for the bulk copy because it stays defined even if the output is the same
  // buffer as data.
  std::memmove(dst, src, count * size);
  // Positions along the axis run in order, so the later one is written last.
  const uint32_t* target = at.data();  // held apart from the kept vector in the loop
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t a = 0; a < across; ++a) {
      for (uint64_t k = 0; k < inner; ++k) {
        const uint64_t p = (o * across + a) * inner + k;
        // The destination keeps p's outer and inner coordinates and swaps in the checked axis
        // position. Example: axis 1, data 1x3, indices {-1, -3} give targets 2 and 0, so updates 5
        // and 6 land as {6, 0, 5}.
        std::memcpy(dst + ((o * extent + target[p]) * inner + k) * size, upd + p * size, size);
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(ScatterElements);

}  // namespace dnn
}  // namespace vanto
