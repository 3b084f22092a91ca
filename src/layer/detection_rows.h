// The row layouts through which the detection operators hand data to one
// another, and the 64-bit element-count arithmetic of their bounds checks.
//   box row:    score, class, x1, y1, x2, y2      (BboxDecode, NMS, RoiDecode)
//   region row: batch index, x1, y1, x2, y2       (BBoxtoRoi, RoiDecode, pooling)
//   image row:  image height, image width, image scale (one per batch)
#ifndef SRC_LAYER_DETECTION_ROWS_H_
#define SRC_LAYER_DETECTION_ROWS_H_

#include <stdint.h>

#include <algorithm>
#include <initializer_list>

#include "layer/op_records.h"

namespace vanto {
namespace dnn {

struct BoxRow {
  static constexpr int kScore = 0, kClass = 1, kX1 = 2, kY1 = 3, kX2 = 4, kY2 = 5;
  static constexpr int kSize = 6;
};

struct RegionRow {
  static constexpr int kBatch = 0, kX1 = 1, kY1 = 2, kX2 = 3, kY2 = 4;
  static constexpr int kSize = 5;
};

struct ImageRow {
  static constexpr int kHeight = 0, kWidth = 1, kScale = 2;
  static constexpr int kSize = 3;
};

// A corner clipped to [0, hi]: min(v, hi), then max(that, 0); NaN stays NaN.
inline float ClipCorner(float v, float hi) { return std::max(std::min(v, hi), 0.0f); }

// The product of `factors` in 64 bits (0 when any is 0); UINT64_MAX when it
// overflows, which no tensor can hold, so a bound checked against it is
// refused.
inline uint64_t ElementsNeeded(std::initializer_list<uint64_t> factors) {
  return SaturatingProduct(factors);
}

// Whether a tensor of `count` elements (a 64-bit count, UINT64_MAX when it
// overflows) holds `need` (from ElementsNeeded). An overflowed need is never
// held, not even by a shape whose own count overflowed.
inline bool Holds(uint64_t count, uint64_t need) { return need != UINT64_MAX && count >= need; }

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_DETECTION_ROWS_H_
