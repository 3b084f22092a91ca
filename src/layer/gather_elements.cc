/*
 * Gathers single elements along an axis, with the indices tensor giving the output's shape.
 * Forward checks the axis, output shape and type, index type, data type and index alignment, in
 * that order. It then dispatches on element size to Run. Run dispatches on index width to
 * GatherElementsHelper, with a scratch vector leased from the instance.
 */
#include "layer/gather_elements.h"

#include "layer/gather.h"
#include "layer/layer_registry.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace gather {

bool IndicesAlign(const char* label, const TShape& data, const TShape& indices, uint32_t axis) {
  bool same = indices.ndim() == data.ndim();
  // Indices must match the data's rank and every extent except the one on the gather axis: data
  // (2,5,3) with axis 1 accepts indices (2,7,3) but not (2,7,2).
  for (uint32_t k = 0; same && k < data.ndim(); ++k) same = k == axis || indices[k] == data[k];
  if (!same) VANTO_OP_ERROR(label) << "indices shape does not match data shape";
  return same;
}

}  // namespace gather

namespace {

template <typename T>
int Run(const NDArray& data, const NDArray& indices, int axis, NDArray* y,
        std::vector<uint32_t>* list) {
  const auto* d = static_cast<const T*>(data.RawData());
  auto* out = static_cast<T*>(y->RawData());
  if (d == nullptr || out == nullptr) return -1;
  // Any index type other than int32 is read as int64; Forward admits only these two index types.
  if (indices.dtype() == kInt32) {
    const auto* idx = static_cast<const int32_t*>(indices.RawData());
    if (idx == nullptr) return -1;
    return GatherElementsHelper(data.Shape(), d, indices.Shape(), idx, axis, out, list);
  }
  const auto* idx = static_cast<const int64_t*>(indices.RawData());
  if (idx == nullptr) return -1;
  return GatherElementsHelper(data.Shape(), d, indices.Shape(), idx, axis, out, list);
}

}  // namespace

int GatherElements::Init(const AttributeMap& attributes) {
  return ReadValueWithDefault(attributes, &axis_, "axis", 0, "GatherElements");
}

int GatherElements::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("GatherElements", inputs.size(), outputs.size(), 2, 1)) return -1;
  const NDArray& data = *inputs[0];
  const NDArray& indices = *inputs[1];
  NDArray* y = outputs[0];
  uint32_t axis = 0;
  if (!gather::CanonicalAxisIn(data, axis_, &axis)) return -1;
  if (indices.Shape() != y->Shape()) {
    VANTO_OP_ERROR("GatherElements") << "output's shape is not equal indices's shape!";
    return -1;
  }
  if (data.dtype() != y->dtype()) {
    VANTO_OP_ERROR("GatherElements") << "output's shape is not equal input's type!";
    return -1;
  }
  if (indices.dtype() != kInt32 && indices.dtype() != kInt64) {
    VANTO_OP_ERROR("GatherElements") << "indices's dtype only support int32 or int64.";
    return -1;
  }
  if (!IsElevenType(data.dtype())) {
    LogUnsupportedDtype("GatherElements",
                        "bool, int8, uint8, int16, uint16, int32, uint32, int64, uint64, float, "
                        "double",
                        data.dtype());
    return -1;
  }
  if (!gather::IndicesAlign("GatherElements", data.Shape(), indices.Shape(), axis)) return -1;
  // Empty indices return before any data pointer is read.
  if (ElementCount(indices.Shape()) == 0) return 0;
  // Elements move as raw bits: one instance per element size.
  const int a = static_cast<int>(axis);
  InstanceScratch<std::vector<uint32_t>>::Lease list(&list_);
  // Types of the same byte width share one instance, because elements are only moved, never
  // interpreted. bool, int8 and uint8 take 1 byte; the 16-bit types take 2; int32, uint32 and
  // float take 4; and the 8-byte types fall to the default.
  switch (TypeSizeOf(data.dtype())) {
    case 1:
      return Run<uint8_t>(data, indices, a, y, list.get());
    case 2:
      return Run<uint16_t>(data, indices, a, y, list.get());
    case 4:
      return Run<uint32_t>(data, indices, a, y, list.get());
    default:
      return Run<uint64_t>(data, indices, a, y, list.get());
  }
}

VANTO_REGISTER_LAYER(GatherElements);

}  // namespace dnn
}  // namespace vanto
