// Checks shared by the region pooling operators (RoiPooling, PsroiPooling):
// 64-bit element counts and the batch index of every region row (batch
// index, x1, y1, x2, y2).
#ifndef SRC_LAYER_REGION_POOLING_H_
#define SRC_LAYER_REGION_POOLING_H_

#include <stdint.h>

#include "layer/detection_rows.h"
#include "layer/op_records.h"
#include "tensor/tshape.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace region_pooling {

// The product of the dimensions from `first` on (1 when there are none);
// shapes hold at most 2^32 - 1 per dimension, so overflow saturates.
inline uint64_t TrailingProduct(const TShape& shape, uint32_t first) {
  uint64_t p = 1;
  for (uint32_t i = first; i < shape.ndim(); ++i) {
    if (__builtin_mul_overflow(p, uint64_t{shape[i]}, &p)) return UINT64_MAX;
  }
  return p;
}

// Every region's batch index, truncated toward zero, lies in [0, num);
// otherwise "<label> operator roi_batch_idx < num" (or ">= 0" for a negative
// index) and false. Runs over all regions before any is pooled.
inline bool BatchIndicesValid(const char* label, const float* rois, uint64_t count, uint64_t step,
                              uint32_t num) {
  for (uint64_t r = 0; r < count; ++r) {
    const int32_t b = vrt::SaturatingCast<int32_t>(rois[r * step]);
    if (b < 0) {
      VANTO_OP_ERROR(label) << "roi_batch_idx >= 0";
      return false;
    }
    if (static_cast<uint32_t>(b) >= num) {
      VANTO_OP_ERROR(label) << "roi_batch_idx < num";
      return false;
    }
  }
  return true;
}

}  // namespace region_pooling
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_REGION_POOLING_H_
