/*
 * Max-pools rectangular regions of a float32 [N, C, H, W] map onto a fixed grid of bins per
 * channel. Init reads pooled_w, then pooled_h (both required), then spatial_scale with a default
 * of 1. Forward checks the pointers, the pooled sizes, the input and output shapes and then every
 * region's batch index, all before the first write. Only then does it loop over regions, channels
 * and bins. Corners are scaled, rounded and turned into per-bin row and column ranges clamped to
 * the map, and each channel block is written from its start.
 */
#include "layer/roi_pooling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "layer/layer_registry.h"
#include "layer/region_pooling.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

constexpr char kLabel[] = "RoiPooling";

// Nearest int32 of v, halves away from zero; NaN gives 0.
int64_t RoundCorner(float v) { return vrt::SaturatingCast<int32_t>(std::round(v)); }

// floor/ceil of a bin edge as an integer offset within the region. A region
// between two saturated corners is 2^32 cells across, so offsets need 64 bits.
int64_t EdgeOffset(float v) { return vrt::SaturatingCast<int64_t>(v); }

// Clamps to [0, hi]. hi is the height or width itself because the ranges it bounds are half-open,
// so a bin starting past the map gets start == end and is empty.
int64_t Clamp(int64_t v, int64_t hi) { return std::min(std::max(v, int64_t{0}), hi); }

}  // namespace

int RoiPooling::Init(const AttributeMap& attributes) {
  if (ReadValue(attributes, &pooled_w_, "pooled_w", kLabel) != 0) return -1;
  if (ReadValue(attributes, &pooled_h_, "pooled_h", kLabel) != 0) return -1;
  return ReadValueWithDefault(attributes, &spatial_scale_, "spatial_scale", 1.0f, kLabel);
}

int RoiPooling::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float* x = inputs[0]->Dptr<float>();
  const float* rois = inputs[1]->Dptr<float>();
  float* y = outputs[0]->Dptr<float>();
  if (x == nullptr || rois == nullptr || y == nullptr) return -1;
  if (pooled_w_ <= 0 || pooled_h_ <= 0) {
    VANTO_OP_ERROR(kLabel) << "pooled_w and pooled_h should be positive";
    return -1;
  }
  const TShape& xs = inputs[0]->Shape();
  const TShape& rs = inputs[1]->Shape();
  const TShape& ys = outputs[0]->Shape();
  // A 0-D region tensor counts as no regions here and is refused by the shape check below.
  const uint64_t num_rois = rs.ndim() == 0 ? 0 : rs[0];
  // Elements per region row; values past the first RegionRow::kSize of a row are not read.
  const uint64_t step = region_pooling::TrailingProduct(rs, 1);
  if (xs.ndim() != 4 || rs.ndim() == 0 || step < RegionRow::kSize ||
      !Holds(ElementCount64(rs), ElementsNeeded({num_rois, step}))) {
    VANTO_OP_ERROR(kLabel) << "input shape error!";
    return -1;
  }
  const uint32_t channels = xs[1];
  const int64_t height = xs[2];
  const int64_t width = xs[3];
  // Both sizes are positive at this point, so their 64-bit product cannot wrap.
  const uint64_t bins = uint64_t(pooled_h_) * uint64_t(pooled_w_);
  // Each channel must have room for every bin; positions from bins up to channel_stride are left
  // as they were.
  const uint64_t channel_stride = ys.ndim() < 2 ? 0 : region_pooling::TrailingProduct(ys, 2);
  if (ys.ndim() < 2 || channel_stride < bins ||
      !Holds(ElementCount64(ys), ElementsNeeded({num_rois, channels, channel_stride}))) {
    VANTO_OP_ERROR(kLabel) << "output shape error!";
    return -1;
  }
  // Every batch index is checked against xs[0] before any output is touched, and b below relies on
  // this.
  if (!region_pooling::BatchIndicesValid(kLabel, rois, num_rois, step, xs[0])) return -1;

  const uint64_t plane = uint64_t(height) * uint64_t(width);
  for (uint64_t r = 0; r < num_rois; ++r) {
    const float* roi = rois + r * step;
    // Truncates toward zero, so 0.9 reads batch 0.
    const uint64_t b = vrt::SaturatingCast<int32_t>(roi[0]);
    const int64_t start_w = RoundCorner(roi[1] * spatial_scale_);
    const int64_t start_h = RoundCorner(roi[2] * spatial_scale_);
    const int64_t end_w = RoundCorner(roi[3] * spatial_scale_);
    const int64_t end_h = RoundCorner(roi[4] * spatial_scale_);
    // x2 < x1 or y2 < y1 still gives a one-cell region.
    const int64_t roi_height = std::max<int64_t>(end_h - start_h + 1, 1);
    const int64_t roi_width = std::max<int64_t>(end_w - start_w + 1, 1);
    // roi_height 3 with pooled_h 2 gives bin_h 1.5. Bin 0 covers rows floor(0) = 0 to ceil(1.5) =
    // 2 and bin 1 covers rows floor(1.5) = 1 to ceil(3) = 3, so neighbouring bins can share a row.
    const float bin_h = static_cast<float>(roi_height) / static_cast<float>(pooled_h_);
    const float bin_w = static_cast<float>(roi_width) / static_cast<float>(pooled_w_);
    for (uint64_t c = 0; c < channels; ++c) {
      const float* in = x + (b * channels + c) * plane;
      float* out = y + (r * channels + c) * channel_stride;
      for (int ph = 0; ph < pooled_h_; ++ph) {
        const int64_t hstart =
            Clamp(EdgeOffset(std::floor(static_cast<float>(ph) * bin_h)) + start_h, height);
        const int64_t hend =
            Clamp(EdgeOffset(std::ceil(static_cast<float>(ph + 1) * bin_h)) + start_h, height);
        for (int pw = 0; pw < pooled_w_; ++pw) {
          const int64_t wstart =
              Clamp(EdgeOffset(std::floor(static_cast<float>(pw) * bin_w)) + start_w, width);
          const int64_t wend =
              Clamp(EdgeOffset(std::ceil(static_cast<float>(pw + 1) * bin_w)) + start_w, width);
          // An empty or fully clipped bin yields 0. A non-empty bin starts at -inf, so an all -inf
          // bin stays -inf, and NaN cells never win the strict comparison.
          float best = 0.0f;
          if (hend > hstart && wend > wstart) {
            best = -std::numeric_limits<float>::infinity();
            for (int64_t h = hstart; h < hend; ++h) {
              const float* row = in + h * width;
              for (int64_t w = wstart; w < wend; ++w) {
                if (row[w] > best) best = row[w];
              }
            }
          }
          out[ph * pooled_w_ + pw] = best;
        }
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(RoiPooling);

}  // namespace dnn
}  // namespace vanto
