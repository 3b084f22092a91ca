/*
 * Position-sensitive average pooling over float region rows. Init reads three required attributes.
 * Forward then checks group size, pointers, ranks, row count, the channel relation, output
 * capacity and every row's batch index before its loop, so a refused call writes nothing. Each
 * region's corners are rounded, scaled and split into a group_size x group_size grid. Each bin
 * averages its own input channel and writes in [roi, output channel, ph, pw] order through a
 * pointer advanced once per bin.
 */
#include "layer/psroi_pooling.h"

#include <algorithm>
#include <cmath>

#include "layer/layer_registry.h"
#include "layer/region_pooling.h"
#include "util/common.h"

namespace vanto {
namespace dnn {
namespace {

constexpr char kLabel[] = "PsroiPooling";

// A bin edge: floor or ceil of v, clamped to [0, hi].
int64_t ClampEdge(float v, int64_t hi) {
  // v is already a floor or ceil; e.g. with hi = 4, -2.0 clamps to 0 and 6.0 to 4.
  return std::min<int64_t>(std::max<int64_t>(vrt::SaturatingCast<int32_t>(v), 0), hi);
}

}  // namespace

int PsroiPooling::Init(const AttributeMap& attributes) {
  // Init stops at the first missing key, leaving later members unread; spatial_scale's status is
  // returned directly.
  if (ReadValue(attributes, &group_size_, "group_size", kLabel) != 0) return -1;
  if (ReadValue(attributes, &output_dim_, "output_dim", kLabel) != 0) return -1;
  return ReadValue(attributes, &spatial_scale_, "spatial_scale", kLabel);
}

int PsroiPooling::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const float* x = inputs[0]->Dptr<float>();
  const float* rois = inputs[1]->Dptr<float>();
  float* y = outputs[0]->Dptr<float>();
  if (x == nullptr || rois == nullptr || y == nullptr) return -1;
  if (group_size_ <= 0) {
    VANTO_OP_ERROR(kLabel) << "group_size should be positive";
    return -1;
  }
  const TShape& xs = inputs[0]->Shape();
  const TShape& rs = inputs[1]->Shape();
  // A 0-d rows tensor gives 0 rows here, but the check below refuses that shape anyway.
  const uint64_t num_rois = rs.ndim() == 0 ? 0 : rs[0];
  const uint64_t step = RegionRow::kSize;
  if (xs.ndim() != 4 || rs.ndim() == 0 ||
      !Holds(ElementCount64(rs), ElementsNeeded({num_rois, step}))) {
    VANTO_OP_ERROR(kLabel) << "input shape error!";
    return -1;
  }
  const int64_t gs = group_size_;
  // E.g. output_dim 2 with group_size 3 needs exactly 18 channels, so 17 is refused; a negative
  // output_dim never matches.
  if (int64_t{xs[1]} != int64_t{output_dim_} * gs * gs) {
    VANTO_OP_ERROR(kLabel) << "channels == output_dim_ * group_size_ * group_size_";
    return -1;
  }
  const uint64_t dim = static_cast<uint64_t>(output_dim_);
  if (!Holds(ElementCount64(outputs[0]->Shape()),
             ElementsNeeded({num_rois, dim, uint64_t(gs), uint64_t(gs)}))) {
    VANTO_OP_ERROR(kLabel) << "output shape error!";
    return -1;
  }
  // Every row's batch index is checked against xs[0] here, before the loop below reads roi[0] as
  // an offset.
  if (!region_pooling::BatchIndicesValid(kLabel, rois, num_rois, step, xs[0])) return -1;

  const uint64_t channels = xs[1];
  const int64_t height = xs[2];
  const int64_t width = xs[3];
  const uint64_t plane = uint64_t(height) * uint64_t(width);
  const double scale = spatial_scale_;
  const float group = static_cast<float>(group_size_);
  for (uint64_t r = 0; r < num_rois; ++r) {
    const float* roi = rois + r * step;
    const uint64_t b = vrt::SaturatingCast<int32_t>(roi[0]);
    // Corners round halves away from zero before scaling. End corners add 1, so x1 == x2 still
    // spans a cell: x1 = x2 = 1 at scale 2 covers [2, 4).
    const float start_w = static_cast<float>(std::round(roi[1]) * scale);
    const float start_h = static_cast<float>(std::round(roi[2]) * scale);
    const float end_w = static_cast<float>((double{std::round(roi[3])} + 1.0) * scale);
    const float end_h = static_cast<float>((double{std::round(roi[4])} + 1.0) * scale);
    // Extents are raised to at least 0.1, so x2 < x1 still gives a small bin. With x1 = 3 and x2 =
    // 1, end - start = -1, bin_w = 0.1, and the bin covers column 3.
    const float bin_w = std::max(end_w - start_w, 0.1f) / group;
    const float bin_h = std::max(end_h - start_h, 0.1f) / group;
    // The batch's C planes of H * W floats start at b * C * H * W.
    const float* batch = x + b * channels * plane;
    for (uint64_t c = 0; c < dim; ++c) {
      for (int64_t ph = 0; ph < gs; ++ph) {
        // Starts use floor and ends use ceil, so neighbouring bins may share a row or column.
        const int64_t hstart = ClampEdge(std::floor(ph * bin_h + start_h), height);
        const int64_t hend = ClampEdge(std::ceil((ph + 1) * bin_h + start_h), height);
        for (int64_t pw = 0; pw < gs; ++pw, ++y) {
          const int64_t wstart = ClampEdge(std::floor(pw * bin_w + start_w), width);
          const int64_t wend = ClampEdge(std::ceil((pw + 1) * bin_w + start_w), width);
          // A bin clamped to nothing, such as one lying below the map, writes 0; y still advances
          // in the loop increment.
          if (hend <= hstart || wend <= wstart) {
            *y = 0.0f;
            continue;
          }
          // Bin (ph, pw) of output channel c reads input channel (c * gs + ph) * gs + pw; e.g. gs
          // = 3, c = 1, bin (2, 0) reads channel 15.
          const float* in = batch + ((c * gs + ph) * gs + pw) * plane;
          float sum = 0.0f;
          for (int64_t h = hstart; h < hend; ++h) {
            for (int64_t w = wstart; w < wend; ++w) sum += in[h * width + w];
          }
          *y = sum / static_cast<float>((hend - hstart) * (wend - wstart));
        }
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(PsroiPooling);

}  // namespace dnn
}  // namespace vanto
