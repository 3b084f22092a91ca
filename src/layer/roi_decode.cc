/*
 * Decodes detection regions into per-class boxes. Init reads the four required attributes in order
 * and stops at the first failure. Forward checks ranks, the batch split and every element count
 * before touching any data, and rejects negative region batches when image rows are present. It
 * then walks the regions in order, deriving width, height and centre for each one. ComputeBBox
 * turns a group of four deltas into corners, optionally clipped and divided by the image scale,
 * and Forward writes one row per class from 1 on, holding the score, class j - 1 and the box.
 */
#include "layer/roi_decode.h"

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

constexpr char kType[] = "RoiDecode";

int ReadFour(const AttributeMap& attributes, std::vector<float>* value, const char* key,
             const char* message) {
  (void)ReadValue(attributes, value, key, kType);  // a failed read leaves the list short
  // Exactly four values are required; any other count logs the given message and fails.
  if (value->size() != 4) {
    VANTO_OP_ERROR(kType) << message;
    return -1;
  }
  return 0;
}

}  // namespace

int RoiDecode::Init(const AttributeMap& attributes) {
  if (ReadFour(attributes, &stds_, "stds", "stds dim not equal to 4") != 0) return -1;
  if (ReadFour(attributes, &means_, "means", "means dim not equal to 4") != 0) return -1;
  // batch_size and num_inputs have no defaults; a failing read returns its status.
  const int status = ReadValue(attributes, &batch_size_, "batch_size", kType);
  if (status != 0) return status;
  return ReadValue(attributes, &num_inputs_, "num_inputs", kType);
}

void RoiDecode::ComputeBBox(const float* deltas, const float* im_info, int K, int64_t B, int batch,
                            int64_t roi, int group, float width, float height, float ctr_x,
                            float ctr_y, float& x1, float& y1, float& x2, float& y2) const {
  // Deltas hold K groups of four per region: for K 2, region 3 and group 1, the group starts at (3
  // * 2 + 1) * 4 = 28.
  const float* d = deltas + (roi * K + group) * 4;
  // The centre moves by dx and dy times the region size; width and height are scaled by exp of dw
  // and dh.
  const float cx = ctr_x + width * d[0];
  const float cy = ctr_y + height * d[1];
  const float pw = width * expf(d[2]);
  const float ph = height * expf(d[3]);
  // Each corner is then scaled by its std and shifted by its mean.
  x1 = means_[0] + stds_[0] * (cx - pw * 0.5f);
  y1 = means_[1] + stds_[1] * (cy - ph * 0.5f);
  x2 = means_[2] + stds_[2] * (cx + pw * 0.5f);
  y2 = means_[3] + stds_[3] * (cy + ph * 0.5f);
  // Without image rows, or with a batch outside [0, B), the corners stay unclipped and unscaled.
  if (im_info == nullptr || batch < 0 || batch >= B) return;
  const float* image = im_info + static_cast<int64_t>(batch) * ImageRow::kSize;
  // Corners are bounded by the width - 1 and height - 1 of that image row, then divided by its
  // scale.
  const float max_x = image[ImageRow::kWidth] - 1.0f;
  const float max_y = image[ImageRow::kHeight] - 1.0f;
  const float scale = image[ImageRow::kScale];
  x1 = ClipCorner(x1, max_x) / scale;
  y1 = ClipCorner(y1, max_y) / scale;
  x2 = ClipCorner(x2, max_x) / scale;
  y2 = ClipCorner(y2, max_y) / scale;
}

int RoiDecode::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& scores = *inputs[0];
  const NDArray& deltas = *inputs[1];
  const NDArray& rois = *inputs[2];
  // inputs[3] is read only when num_inputs is 4.
  const NDArray* im_info = num_inputs_ == 4 ? inputs[3] : nullptr;
  NDArray* out = outputs[0];
  if (scores.ndim() != 2 || deltas.ndim() < 2 ||
      (im_info != nullptr && (im_info->ndim() != 2 || im_info->Shape()[1] != ImageRow::kSize))) {
    VANTO_OP_ERROR(kType) << "input shape error!";
    return -1;
  }
  // R regions and C score columns; K is dimension 1 of deltas divided by 4 and truncated, so 10
  // gives 2.
  const int64_t R = scores.Shape()[0];
  const int64_t C = scores.Shape()[1];
  const int64_t K = deltas.Shape()[1] / 4;
  // B comes from the image rows when they are present, and from batch_size otherwise.
  const int64_t B = im_info != nullptr ? static_cast<int64_t>(im_info->Shape()[0]) : batch_size_;
  // B of 0 accepts only R of 0, which avoids a modulo by zero; otherwise R must split evenly, so R
  // 6 with B 4 is refused.
  if (B == 0 ? R != 0 : R % B != 0) {
    VANTO_OP_ERROR(kType) << "num_rois % batch_size not equal to 0";
    return -1;
  }
  const uint64_t r = static_cast<uint64_t>(R);
  // Deltas need at least R rows and R * K * 4 elements; regions need R rows of RegionRow::kSize.
  if (deltas.Shape()[0] < r ||
      !Holds(ElementCount64(deltas.Shape()), ElementsNeeded({r, static_cast<uint64_t>(K), 4})) ||
      !Holds(ElementCount64(rois.Shape()), ElementsNeeded({r, RegionRow::kSize}))) {
    VANTO_OP_ERROR(kType) << "input shape error!";
    return -1;
  }
  // Class 0 gets no row; C of 0 or 1 gives zero classes.
  const int64_t classes = std::max<int64_t>(C - 1, 0);
  const uint64_t written = ElementsNeeded({r, static_cast<uint64_t>(classes), BoxRow::kSize});
  if (!Holds(ElementCount64(out->Shape()), written)) {
    VANTO_OP_ERROR(kType) << "output shape error!";
    return -1;
  }
  // With nothing to write, return success without reading any data pointer.
  if (written == 0) return 0;
  const float* score = scores.Dptr<float>();
  const float* delta = deltas.Dptr<float>();
  const float* roi = rois.Dptr<float>();
  const float* image = im_info != nullptr ? im_info->Dptr<float>() : nullptr;
  float* row = out->Dptr<float>();
  if (score == nullptr || delta == nullptr || roi == nullptr || row == nullptr ||
      (im_info != nullptr && image == nullptr)) {
    return -1;
  }

  // Every region is checked first, so a refusal leaves the output unwritten.
  if (image != nullptr) {
    // A region of a batch below 0 has no image row to clip to. (A batch of
    // B or more is decoded without clipping or scaling.)
    for (int64_t i = 0; i < R; ++i) {
      if (vrt::SaturatingCast<int32_t>(roi[i * RegionRow::kSize + RegionRow::kBatch]) < 0) {
        VANTO_OP_ERROR(kType) << "roi batch index should not be negative";
        return -1;
      }
    }
  }
  const int k = static_cast<int>(K);  // K <= dimension 1 / 4 fits in int
  for (int64_t i = 0; i < R; ++i, roi += RegionRow::kSize) {
    const int batch = vrt::SaturatingCast<int32_t>(roi[RegionRow::kBatch]);
    // Sizes count both edges: x1 10 and x2 19 give width 10 and ctr_x 15.
    const float width = roi[RegionRow::kX2] - roi[RegionRow::kX1] + 1.0f;
    const float height = roi[RegionRow::kY2] - roi[RegionRow::kY1] + 1.0f;
    const float ctr_x = roi[RegionRow::kX1] + width * 0.5f;
    const float ctr_y = roi[RegionRow::kY1] + height * 0.5f;
    // The box stays zero when K is neither 1, 2 nor C.
    float box[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // With K of 1 or 2, one box from group K - 1 is shared by every class of the region.
    if (K == 1 || K == 2) {
      ComputeBBox(delta, image, k, B, batch, i, k - 1, width, height, ctr_x, ctr_y, box[0], box[1],
                  box[2], box[3]);
    }
    for (int64_t j = 1; j < C; ++j, row += BoxRow::kSize) {
      // With K equal to C, class j decodes its own group j.
      if (K == C) {
        ComputeBBox(delta, image, k, B, batch, i, static_cast<int>(j), width, height, ctr_x, ctr_y,
                    box[0], box[1], box[2], box[3]);
      }
      // Score column j, the class written as j - 1, then the four corners.
      row[BoxRow::kScore] = score[i * C + j];
      row[BoxRow::kClass] = static_cast<float>(j - 1);
      std::copy(box, box + 4, row + BoxRow::kX1);
    }
  }
  return 0;
}

VANTO_REGISTER_LAYER(RoiDecode);

}  // namespace dnn
}  // namespace vanto
