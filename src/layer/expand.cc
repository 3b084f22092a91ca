/*
 * Broadcasts the first input into the output tensor by repeating raw bytes. Forward checks the
 * data type and the rank of the shape input. When the element counts agree it makes a plain copy.
 * Otherwise it checks the requested int64 shape against the input, then builds extents and repeat
 * counts in per-instance scratch for tile::Repeat to consume.
 */
#include "layer/expand.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "layer/tile.h"

namespace vanto {
namespace dnn {

int Expand::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("Expand", inputs.size(), outputs.size(), 2, 1)) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& shape = *inputs[1];
  NDArray* y = outputs[0];
  const TypeFlag dtype = x.dtype();
  if (dtype != kInt8 && dtype != kInt32 && dtype != kFloat32) {
    VANTO_OP_ERROR("Expand") << "data type only support int8, int32, float";
    return -1;
  }
  if (shape.ndim() != 1) {
    VANTO_OP_ERROR("Expand") << "shape input should be one-dimensional";
    return -1;
  }
  const TShape& xs = x.Shape();
  const TShape& ys = y->Shape();
  const uint64_t x_count = ElementCount(xs);
  const uint64_t y_count = ElementCount(ys);
  if (!OutputFits("Expand", *y, dtype, y_count)) return -1;
  const size_t size = TypeSizeOf(dtype);
  // When the counts agree, the shape input's type and values are never read: a (2,3) input fills a
  // (1,2,3) output with one memcpy.
  if (x_count == y_count) {
    if (y_count == 0) return 0;
    const void* src = x.RawData();
    void* dst = y->RawData();
    if (src == nullptr || dst == nullptr) return -1;
    std::memcpy(dst, src, y_count * size);
    return 0;
  }

  if (shape.dtype() != kInt64) {
    LogUnsupportedDtype("Expand", "int64", shape.dtype());
    return -1;
  }
  const uint64_t l = ElementCount(shape.Shape());
  const int64_t* s = l != 0 ? shape.Dptr<int64_t>() : nullptr;
  if (l != 0 && s == nullptr) return -1;
  // The requested extents as the comparison sees them: their low 32 bits.
  const uint32_t r = xs.ndim();
  // Only the trailing min(r, l) axes are compared, so a shape input with no elements passes this
  // check.
  for (uint64_t i = 1; i <= r && i <= l; ++i) {
    const uint32_t xe = xs[r - i];
    const auto se = static_cast<uint32_t>(s[l - i]);
    if (xe != se && xe != 1 && se != 1) {
      std::vector<uint32_t> requested(l);
      for (uint64_t k = 0; k < l; ++k) requested[k] = static_cast<uint32_t>(s[k]);
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "Expand operation not support his broadcast mode, input shape: " << xs
          << ", required shape: " << TShape(requested.begin(), requested.end());
      return -1;
    }
  }

  // Y must be the broadcast of X: input axis k meets output axis k + R - r.
  const uint32_t rank = ys.ndim();
  // A rank-0 input never broadcasts, because r must be at least 1.
  bool broadcast = r >= 1 && rank >= r;
  InstanceScratch<tile::RepeatScratch>::Lease plan(&scratch_);
  std::vector<uint32_t>& extents = plan->extents;
  std::vector<uint32_t>& repeats = plan->repeats;
  // Worked case: input (3,1) and output (2,3,4) give r = 2 and rank = 3. Output axis 0 has no
  // input axis, so it gets extent 1 and repeat 2. Axis 1 meets extent 3 and repeats once. Axis 2
  // meets extent 1 and repeats 4 times.
  extents.assign(broadcast ? rank : 0, 1);
  repeats.assign(extents.size(), 1);
  for (uint32_t k = 0; broadcast && k < rank; ++k) {
    const uint32_t out = ys[k];
    const uint32_t in = k + r >= rank ? xs[k + r - rank] : 1;
    broadcast = in == out || in == 1;
    extents[k] = in;
    repeats[k] = in == out ? 1 : out;
  }
  if (!broadcast) {
    VANTO_OP_ERROR("Expand") << "output shape or dtype does not match input";
    return -1;
  }
  // An empty output returns here only after the broadcast check has passed.
  if (y_count == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(x.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (src == nullptr || dst == nullptr) return -1;
  tile::Repeat(src, dst, size, plan.get());
  return 0;
}

VANTO_REGISTER_LAYER(Expand);

}  // namespace dnn
}  // namespace vanto
