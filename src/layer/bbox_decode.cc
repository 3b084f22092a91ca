/*
 * Decodes per-anchor box deltas into box rows over a feature map. Init reads the attributes and
 * builds the anchor widths and heights from every ratio and scale pair. Forward checks the shapes,
 * then for each batch item, anchor and cell it picks the best class score and shifts and scales
 * the anchor by its four deltas. It maps the corners through means and stds, and, when an
 * image-shape input is given, clips the corners and blanks boxes below the minimum size.
 */
#include "layer/bbox_decode.h"

#include <algorithm>
#include <cmath>

#include "layer/detection_rows.h"
#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kType[] = "BboxDecode";

}  // namespace

std::vector<std::pair<int32_t, int32_t>> BuildAnchors(int32_t feat_stride,
                                                      const std::vector<float>& ratios,
                                                      const std::vector<float>& scales) {
  std::vector<std::pair<int32_t, int32_t>> anchors;
  anchors.reserve(ratios.size() * scales.size());
  const float f = static_cast<float>(feat_stride);
  for (float r : ratios) {
    // Example with feat_stride 16: ratio 0.5 gives q = 512, a width of sqrt 22.63 rounded to 23
    // and a height of round(11.5) = 12, so scale 8 yields (184, 96); ratio 1 gives (128, 128) at
    // scale 8.
    const float q = (f * f) / r;
    // std::round rounds halves away from zero; a ratio <= 0 gives inf or NaN,
    // which the saturating conversions absorb.
    const double ws = std::round(std::sqrt(static_cast<double>(q)));
    for (float s : scales) {
      const double sd = s;
      const double hs = std::round(((ws * sd) / sd) * static_cast<double>(r));
      // Anchors go ratio-major with scales inner, so for S scales anchor a has ratio a / S and
      // scale a mod S; Forward reads delta and score channels by this index.
      anchors.emplace_back(vrt::SaturatingCast<int32_t>(ws * sd),
                           vrt::SaturatingCast<int32_t>(hs * sd));
    }
  }
  return anchors;
}

int BboxDecode::Init(const AttributeMap& attributes) {
  int status;
  // Each attribute is read in turn, and the first failing status is returned at once, leaving the
  // later fields and anchors_ as they were.
  if ((status = ReadValue(attributes, &stds_, "stds", kType)) != 0) return status;
  if ((status = ReadValue(attributes, &classes_, "classes", kType)) != 0) return status;
  if ((status = ReadValue(attributes, &feat_stride_, "feat_stride", kType)) != 0) return status;
  if ((status = ReadValue(attributes, &min_size_, "min_size", kType)) != 0) return status;
  if ((status = ReadValue(attributes, &means_, "means", kType)) != 0) return status;
  if ((status = ReadValue(attributes, &num_inputs_, "num_inputs", kType)) != 0) return status;
  std::vector<float> scales, ratios;
  if ((status = ReadValue(attributes, &scales, "scales", kType)) != 0) return status;
  if ((status = ReadValue(attributes, &ratios, "ratios", kType)) != 0) return status;
  std::vector<std::pair<int32_t, int32_t>> built = BuildAnchors(feat_stride_, ratios, scales);
  anchors_.insert(anchors_.end(), built.begin(), built.end());
  return 0;
}

int BboxDecode::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& x = *inputs[0];
  const NDArray& deltas = *inputs[1];
  NDArray* out = outputs[0];
  // The image-shape input is read only when num_inputs is 3; each of its rows holds
  // ImageRow::kSize values for one batch item.
  const NDArray* im_shape = num_inputs_ == 3 ? inputs[2] : nullptr;
  if (x.ndim() != 4 || deltas.ndim() != 4 || (im_shape != nullptr && im_shape->ndim() != 2)) {
    VANTO_OP_ERROR(kType) << "input shape error!";
    return -1;
  }
  const TShape& xs = x.Shape();
  const uint64_t n_batch = xs[0], cx = xs[1], height = xs[2], width = xs[3];
  if (im_shape != nullptr) {
    if (im_shape->Shape()[0] != n_batch) {
      VANTO_OP_ERROR(kType) << "im_shape[0] != x_shape[0]";
      return -1;
    }
    if (im_shape->Shape()[1] != ImageRow::kSize) {
      VANTO_OP_ERROR(kType) << "im_shape[1] != 3";
      return -1;
    }
  }
  const uint64_t n_anchors = anchors_.size();
  // An empty batch returns before the anchor, stds, means and delta checks.
  if (n_batch == 0) return 0;
  if (n_anchors == 0) {
    // No scale or no ratio: no row to write, so an output with room for
    // rows would be left as it was.
    if (ElementCount64(out->Shape()) == 0) return 0;
    VANTO_OP_ERROR(kType) << "no anchor: scales and ratios should not be empty";
    return -1;
  }

  if (stds_.size() < 4 || means_.size() < 4) {
    VANTO_OP_ERROR(kType) << "stds and means need at least 4 values";
    return -1;
  }
  const TShape& ds = deltas.Shape();
  const uint64_t cd = ds[1];
  // Scores need classes x anchors channels only with two classes or more; with fewer classes, no
  // score is ever read.
  const bool scores_short =
      classes_ >= 2 && cx < ElementsNeeded({static_cast<uint64_t>(classes_), n_anchors});
  if (scores_short || ds[0] < n_batch || cd < ElementsNeeded({4, n_anchors}) || ds[2] != height ||
      ds[3] != width) {
    VANTO_OP_ERROR(kType) << "input shape error!";
    return -1;
  }
  if (!Holds(ElementCount64(out->Shape()),
             ElementsNeeded({n_batch, n_anchors, height, width, BoxRow::kSize}))) {
    VANTO_OP_ERROR(kType) << "output shape error!";
    return -1;
  }
  if (height == 0 || width == 0) return 0;
  const float* scores = x.Dptr<float>();
  const float* delta = deltas.Dptr<float>();
  const float* images = im_shape != nullptr ? im_shape->Dptr<float>() : nullptr;
  float* rows = out->Dptr<float>();
  if (scores == nullptr || delta == nullptr || rows == nullptr ||
      (im_shape != nullptr && images == nullptr)) {
    return -1;
  }

  const uint64_t plane = height * width;
  const float stride = static_cast<float>(feat_stride_);
  for (uint64_t n = 0; n < n_batch; ++n) {
    const float* image = images != nullptr ? images + n * ImageRow::kSize : nullptr;
    for (uint64_t a = 0; a < n_anchors; ++a) {
      const float aw = static_cast<float>(anchors_[a].first);
      const float ah = static_cast<float>(anchors_[a].second);
      // Deltas for anchor a sit in channels 4a to 4a + 3 of item n, as the dx, dy, dw and dh
      // planes; ds[0] may exceed the batch.
      const float* delta_a = delta + (n * cd + 4 * a) * plane;
      for (uint64_t h = 0; h < height; ++h) {
        for (uint64_t w = 0; w < width; ++w) {
          const uint64_t cell = h * width + w;
          float score = 0.0f;
          int32_t best = 0;
          // Class 0 is never scored. The best starts at score 0 and class 0, and only a strictly
          // larger score replaces it. So ties keep the lower class, and all-negative scores give
          // score 0 with class 0.
          for (int32_t k = 1; k < classes_; ++k) {
            const float v =
                scores[(n * cx + static_cast<uint64_t>(k) * n_anchors + a) * plane + cell];
            if (v > score) {
              score = v;
              best = k;
            }
          }
          const float dx = delta_a[cell], dy = delta_a[plane + cell];
          const float dw = delta_a[2 * plane + cell], dh = delta_a[3 * plane + cell];
          // With stride 16, cell w = 2, anchor width 128 and dx = 0, the centre is 2 x 16 + 0 + 8
          // = 40. With dw = 0, pw stays 128, so with mean 0 and std 1, x1 = 40 - 64 = -24 and x2 =
          // 104.
          const float ctr_x = static_cast<float>(w) * stride + aw * dx + stride * 0.5f;
          const float ctr_y = static_cast<float>(h) * stride + ah * dy + stride * 0.5f;
          const float pw = aw * expf(dw);
          const float ph = ah * expf(dh);
          float x1 = means_[0] + stds_[0] * (ctr_x - pw * 0.5f);
          float y1 = means_[1] + stds_[1] * (ctr_y - ph * 0.5f);
          float x2 = means_[2] + stds_[2] * (ctr_x + pw * 0.5f);
          float y2 = means_[3] + stds_[3] * (ctr_y + ph * 0.5f);
          // Rows are laid out (item, anchor, row, column, BoxRow::kSize); the output may hold more
          // than this, and the rest is not written.
          float* row = rows + (((n * n_anchors + a) * height + h) * width + w) * BoxRow::kSize;
          if (image != nullptr) {
            const float max_x = image[ImageRow::kWidth] - 1.0f;
            const float max_y = image[ImageRow::kHeight] - 1.0f;
            x1 = ClipCorner(x1, max_x);
            y1 = ClipCorner(y1, max_y);
            x2 = ClipCorner(x2, max_x);
            y2 = ClipCorner(y2, max_y);
            // With an image-shape input, a box is zeroed when either clipped side plus one falls
            // below the image scale times min_size.
            const float t = image[ImageRow::kScale] * min_size_;
            if (t > (y2 - y1) + 1.0f || t > (x2 - x1) + 1.0f) {
              std::fill(row, row + BoxRow::kSize, 0.0f);
              continue;
            }
          }
          row[BoxRow::kScore] = score;
          row[BoxRow::kClass] = static_cast<float>(best);
          row[BoxRow::kX1] = x1;
          row[BoxRow::kY1] = y1;
          row[BoxRow::kX2] = x2;
          row[BoxRow::kY2] = y2;
        }
      }
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(BboxDecode);

}  // namespace dnn
}  // namespace vanto
