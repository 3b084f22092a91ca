#include "layer/crop.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"

namespace vanto {
namespace dnn {

int Crop::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &axis_, "axis", "Crop") != 0) return -1;
  return ReadValue(attributes, &offsets_, "offsets", "Crop");
}

int Crop::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("Crop", inputs.size(), outputs.size(), 2, 1)) return -1;
  const NDArray& x = *inputs[0];
  NDArray* y = outputs[0];
  if (x.dtype() != kFloat32) {
    LogUnsupportedDtype("Crop", "float32", x.dtype());
    return -1;
  }
  const TShape& xs = x.Shape();
  const TShape& ys = y->Shape();
  const uint32_t rank = xs.ndim();
  if (!OutputFits("Crop", *y, kFloat32, ElementCount(ys))) return -1;
  // The window's start along every axis, checked to lie inside X.
  bool inside = rank >= 1 && ys.ndim() == rank && axis_ >= 0 &&
                static_cast<uint32_t>(axis_) < rank && offsets_.size() >= rank - axis_ &&
                ElementCount(xs) < kTooManyElements;
  InstanceScratch<Scratch>::Lease scratch(&scratch_);
  std::vector<uint32_t>& start = scratch->start;
  start.assign(inside ? rank : 0, 0);
  for (uint32_t d = 0; inside && d < rank; ++d) {
    const int64_t o = d >= static_cast<uint32_t>(axis_) ? offsets_[d - axis_] : 0;
    inside = o >= 0 && o + int64_t{ys[d]} <= int64_t{xs[d]};
    if (inside) start[d] = static_cast<uint32_t>(o);
  }
  if (!inside) {
    VANTO_OP_ERROR("Crop") << "crop window is out of input range";
    return -1;
  }
  if (ElementCount(ys) == 0) return 0;
  const float* src = x.Dptr<float>();
  float* dst = y->Dptr<float>();
  if (src == nullptr || dst == nullptr) return -1;

  // Strides of X in elements; one memcpy per innermost output row.
  // Plain pointers into the kept arrays, which the row copies could
  // otherwise be taken to change.
  scratch->stride.assign(rank, 1);
  size_t* stride = scratch->stride.data();
  for (uint32_t d = rank - 1; d > 0; --d) stride[d - 1] = stride[d] * xs[d];
  size_t at = 0;
  for (uint32_t d = 0; d < rank; ++d) at += start[d] * stride[d];
  const size_t row = ys[rank - 1];
  scratch->index.assign(rank, 0);
  uint32_t* idx = scratch->index.data();
  for (;;) {
    std::memcpy(dst, src + at, row * sizeof(float));
    dst += row;
    // Next output row: advance the odometer over the outer axes.
    uint32_t d = rank - 1;
    while (d > 0) {
      --d;
      if (++idx[d] < ys[d]) {
        at += stride[d];
        break;
      }
      at -= size_t{idx[d] - 1} * stride[d];
      idx[d] = 0;
      if (d == 0) return 0;
    }
    if (rank == 1) return 0;
  }
}

VANTO_REGISTER_LAYER(Crop);

}  // namespace dnn
}  // namespace vanto
