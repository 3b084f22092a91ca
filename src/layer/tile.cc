#include "layer/tile.h"

#include <cstring>

#include "layer/layer_registry.h"
#include "layer/op_records.h"

namespace vanto {
namespace dnn {
namespace tile {
namespace {

// Fills dst[0, total) with copies of its first `filled` bytes, doubling the
// copied run each time.
void Replicate(uint8_t* dst, size_t filled, size_t total) {
  while (filled < total) {
    const size_t n = filled < total - filled ? filled : total - filled;
    std::memcpy(dst + filled, dst, n);
    filled += n;
  }
}

// Axis k of the merged layout into dst.
void RepeatAxis(const RepeatScratch& p, size_t k, const uint8_t* src, uint8_t* dst) {
  const size_t one = p.extent[k] * p.out_block[k];  // one copy of the data along k
  if (k + 1 == p.extent.size()) {
    std::memcpy(dst, src, one);
  } else {
    for (uint32_t i = 0; i < p.extent[k]; ++i) {
      RepeatAxis(p, k + 1, src + i * p.in_block[k], dst + i * p.out_block[k]);
    }
  }
  Replicate(dst, one, one * p.repeat[k]);
}

}  // namespace

void Repeat(const uint8_t* src, uint8_t* dst, size_t elem_size, RepeatScratch* plan) {
  const std::vector<uint32_t>& extents = plan->extents;
  const std::vector<uint32_t>& repeats = plan->repeats;
  // Axes of extent and repeat 1 change nothing. Neighbours that only copy
  // (repeat 1) merge, and so do neighbours that only repeat (extent 1). At
  // most 32 axes remain (each at least doubles the output), which bounds the
  // recursion.
  RepeatScratch& p = *plan;
  p.extent.clear();
  p.repeat.clear();
  for (size_t k = 0; k < extents.size(); ++k) {
    if (extents[k] == 1 && repeats[k] == 1) continue;
    if (!p.extent.empty()) {
      if (repeats[k] == 1 && p.repeat.back() == 1) {
        p.extent.back() *= extents[k];
        continue;
      }
      if (extents[k] == 1 && p.extent.back() == 1) {
        p.repeat.back() *= repeats[k];
        continue;
      }
    }
    p.extent.push_back(extents[k]);
    p.repeat.push_back(repeats[k]);
  }
  if (p.extent.empty()) {
    std::memcpy(dst, src, elem_size);
    return;
  }
  const size_t n = p.extent.size();
  p.in_block.assign(n, elem_size);
  p.out_block.assign(n, elem_size);
  for (size_t k = n - 1; k > 0; --k) {
    p.in_block[k - 1] = p.in_block[k] * p.extent[k];
    p.out_block[k - 1] = p.out_block[k] * p.extent[k] * p.repeat[k];
  }
  RepeatAxis(p, 0, src, dst);
}

}  // namespace tile

int Tile::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  if (!BlobCounts("Tile", inputs.size(), outputs.size(), 2, 1)) return -1;
  const NDArray& x = *inputs[0];
  const NDArray& repeats = *inputs[1];
  NDArray* y = outputs[0];
  if (x.dtype() != kFloat32) {
    LogUnsupportedDtype("Tile", "float32", x.dtype());
    return -1;
  }
  if (repeats.dtype() != kInt64) {
    LogUnsupportedDtype("Tile", "int64", repeats.dtype());
    return -1;
  }
  const TShape& xs = x.Shape();
  const TShape& ys = y->Shape();
  const uint32_t rank = xs.ndim();
  bool fits = y->dtype() == kFloat32 && ys.ndim() == rank &&
              ElementCount(repeats.Shape()) == rank && ElementCount(ys) < kTooManyElements;
  const int64_t* rep = fits && rank != 0 ? repeats.Dptr<int64_t>() : nullptr;
  if (fits && rank != 0 && rep == nullptr) return -1;
  InstanceScratch<tile::RepeatScratch>::Lease plan(&scratch_);
  std::vector<uint32_t>& extents = plan->extents;
  std::vector<uint32_t>& counts = plan->repeats;
  extents.resize(rank);
  counts.resize(rank);
  for (uint32_t k = 0; fits && k < rank; ++k) {
    fits = rep[k] >= 0 && rep[k] < int64_t{1} << 32 &&
           uint64_t{xs[k]} * static_cast<uint64_t>(rep[k]) == ys[k];
    extents[k] = xs[k];
    counts[k] = static_cast<uint32_t>(rep[k]);
  }
  if (!fits) {
    VANTO_OP_ERROR("Tile") << "output shape or dtype does not match input";
    return -1;
  }
  if (ElementCount(ys) == 0) return 0;
  const auto* src = static_cast<const uint8_t*>(x.RawData());
  auto* dst = static_cast<uint8_t*>(y->RawData());
  if (src == nullptr || dst == nullptr) return -1;
  tile::Repeat(src, dst, sizeof(float), plan.get());
  return 0;
}

VANTO_REGISTER_LAYER(Tile);

}  // namespace dnn
}  // namespace vanto
