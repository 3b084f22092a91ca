// Shared pieces of the resize operators (Upsample, VzResize): the equal-shape
// shortcut, the scale vector of a sizes tensor, and the bilinear taps (per
// output row the two source row offsets and their weights, per output column
// the two source columns and theirs, computed once per call and reused for
// every plane).
#ifndef SRC_LAYER_RESIZE_TAPS_H_
#define SRC_LAYER_RESIZE_TAPS_H_

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layer/instance_scratch.h"
#include "layer/op_records.h"
#include "tensor/qx_dnn_ndarray.h"

namespace vanto {
namespace dnn {
namespace resize {

// X and Y of one shape and element type: "no need resize!" (untagged
// LS_INFO), Y becomes a copy of X and *rc its result. False otherwise.
inline bool CopyWhenSameShape(const NDArray& x, NDArray* y, int* rc) {
  if (!(x.Shape() == y->Shape()) || x.dtype() != y->dtype()) return false;
  VANTO_LOG(LS_INFO) << "no need resize!";
  *rc = CopyWhole(x, y) ? 0 : -1;
  return true;
}

// One entry per element of `sizes` (int64): float(sizes[i]) / float(extent i
// of X) while X has a dimension i, else 0. False when sizes is not int64.
inline bool ScalesFromSizes(const NDArray& x, const NDArray& sizes, std::vector<float>* scales) {
  const int64_t* s = sizes.Dptr<int64_t>();
  if (s == nullptr) return false;
  const uint32_t count = sizes.Shape().ProdSize();
  scales->assign(count, 0.0f);
  for (uint32_t i = 0; i < count && i < x.ndim(); ++i) {
    (*scales)[i] = static_cast<float>(s[i]) / static_cast<float>(x.Shape()[i]);
  }
  return true;
}

// Source positions lo and hi (multiplied by the row width for rows) and the
// weights wA = |y' - lo| (hi's) and wB = |y' - hi| (lo's); 0.5 each when
// the two coincide.
struct Tap {
  int64_t lo;
  int64_t hi;
  float a;
  float b;
};

// The tap of source coordinate y on an axis of `in` > 0 positions: clamped
// to [0, in - 1], lo truncated, hi = lo + 1 kept inside.
inline Tap MakeTap(float y, int64_t in, int64_t unit) {
  const float last = static_cast<float>(in - 1);
  float c = std::min(last, y);
  int64_t lo = 0;
  if (c > 0.0f) {
    lo = std::min<int64_t>(static_cast<int64_t>(c), in - 1);
  } else {
    c = 0.0f;
  }
  const int64_t hi = std::min<int64_t>(lo + 1, in - 1);
  Tap t{lo * unit, hi * unit, std::fabs(c - static_cast<float>(lo)),
        std::fabs(c - static_cast<float>(hi))};
  if (hi == lo) t.a = t.b = 0.5f;
  return t;
}

// The buffers of one resize, kept by the operator from call to call.
struct Scratch {
  std::vector<float> scales;
  std::vector<Tap> taps;
};

// Row taps then column taps into *taps; false when it cannot grow.
// coordinate(i, is_row) gives the source coordinate of output index i.
template <typename Coordinate>
bool BuildTaps(int64_t h_out, int64_t w_out, int64_t h_in, int64_t w_in, Coordinate coordinate,
               std::vector<Tap>* taps) {
  if (!ResizeScratch(taps, static_cast<size_t>(h_out + w_out))) return false;
  Tap* t = taps->data();
  for (int64_t i = 0; i < h_out; ++i) t[i] = MakeTap(coordinate(i, true), h_in, w_in);
  for (int64_t j = 0; j < w_out; ++j) t[h_out + j] = MakeTap(coordinate(j, false), w_in, 1);
  return true;
}

// Every plane of `planes`: Y = v(lo, xhi) * (cA * wB), then fused adds of
// v(lo, xlo) * (cB * wB), v(hi, xlo) * (cB * wA), v(hi, xhi) * (cA * wA),
// the weight products formed first.
void BilinearPlanes(const float* x, float* y, int64_t planes, int64_t h_in, int64_t w_in,
                    int64_t h_out, int64_t w_out, const Tap* taps);

}  // namespace resize
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_LAYER_RESIZE_TAPS_H_
