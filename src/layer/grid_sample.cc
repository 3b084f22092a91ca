/*
 * Bilinearly samples a 4-D float32 or int8 image at grid points, giving zero weight to neighbours
 * outside the image. Init reads and checks the layout string and the required sizes; Forward
 * checks type, sizes and rank and reads N, C, H and W by layout; Sample checks that the grid and
 * output hold enough elements before ComputeGridSample runs the loop. For each point the loop
 * finds up to four in-image neighbours once, then applies the same offsets and weights to every
 * channel, accumulating in float and storing through Store.
 */
#include "layer/grid_sample.h"

#include <cmath>

#include "layer/layer_registry.h"
#include "layer/op_records.h"
#include "util/common.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {
namespace {

// max(0, 1 - |c - t|); NaN gives 0.
float Weight(float c, int64_t t) {
  const float w = 1.0f - std::fabs(c - static_cast<float>(t));
  // For c = 2.3 the taps t = 2 and t = 3 get about 0.7 and 0.3.
  return w > 0.0f ? w : 0.0f;
}

template <typename T>
T Store(float v, bool round);

template <>
float Store<float>(float v, bool round) {
  // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
  return round ? std::round(v) : v;
}

template <>
signed char Store<signed char>(float v, bool round) {
  // Without rounding the conversion keeps the integer part, so 2.7 gives 2 and -2.7 gives -2.
  const int32_t i = vrt::SaturatingCast<int32_t>(round ? std::round(v) : v);
  // Passing through uint32 and uint8 keeps the low 8 bits of the int32, so 300 becomes 44 and -3
  // stays -3.
  return static_cast<signed char>(static_cast<uint8_t>(static_cast<uint32_t>(i)));
}

}  // namespace

template <typename T>
void ComputeGridSample(const T* x, const float* grid, const std::string& data_format, int N, int C,
                       int H, int W, int out_h, int out_w, T* y) {
  const int64_t points = int64_t{out_h} * out_w;
  // Nothing is read or written when there are no images or no points.
  if (N <= 0 || points <= 0) return;
  const bool nchw = data_format == "NCHW";
  // NCHW: channel c of pixel (r, q) at c * H * W + r * W + q; NHWC: at
  // (r * W + q) * C + c.
  const int64_t plane = int64_t{H} * W;
  const int64_t pixel_step = nchw ? 1 : C;
  const int64_t channel_step = nchw ? plane : 1;
  // Rounding follows the layout, not the type: NHWC rounds float outputs as well.
  const bool round = !nchw;
  for (int64_t n = 0; n < N; ++n) {
    // Both layouts place image n at n x H x W x C elements.
    const T* image = x + n * plane * C;
    for (int64_t j = 0; j < points; ++j) {
      const float* pair = grid + (n * points + j) * 2;
      // -1 maps to 0 and +1 to H; with H = 4 a value of 0 lands on row 2.0, and +1 on 4.0, whose
      // rows 4 and 5 are both outside, giving 0.
      const float cy = ((pair[0] + 1.0f) * 0.5f) * static_cast<float>(H);
      const float cx = ((pair[1] + 1.0f) * 0.5f) * static_cast<float>(W);
      // Floors clamped to [-2, H] and [-2, W]: taps inside the image are the
      // same, and y0 + 1 cannot overflow.
      const int64_t y0 =
          std::min<int64_t>(std::max<int64_t>(vrt::SaturatingCast<int32_t>(std::floor(cy)), -2), H);
      const int64_t x0 =
          std::min<int64_t>(std::max<int64_t>(vrt::SaturatingCast<int32_t>(std::floor(cx)), -2), W);
      const int64_t rows[2] = {y0, y0 + 1}, cols[2] = {x0, x0 + 1};
      int taps = 0;
      int64_t offset[4];
      float weight[4];
      for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
          // Skipped neighbours add nothing, which makes outside samples zero; kept taps stay in
          // the order (y0, x0), (y0, x0 + 1), (y0 + 1, x0), (y0 + 1, x0 + 1).
          if (rows[a] < 0 || rows[a] >= H || cols[b] < 0 || cols[b] >= W) continue;
          offset[taps] = (rows[a] * W + cols[b]) * pixel_step;
          weight[taps] = Weight(cy, rows[a]) * Weight(cx, cols[b]);
          ++taps;
        }
      }
      // NCHW output keeps point j of channel c at (n x C + c) x points + j; NHWC keeps the
      // channels of a point together.
      T* out = nchw ? y + n * C * points + j : y + (n * points + j) * C;
      const int64_t out_step = nchw ? points : 1;
      for (int64_t c = 0; c < C; ++c) {
        const T* src = image + c * channel_step;
        float v = 0.0f;
        for (int t = 0; t < taps; ++t) {
          // The sum is in float for both types, added in tap order with one rounding per fused
          // step.
          v = std::fma(weight[t], static_cast<float>(src[offset[t]]), v);
        }
        out[c * out_step] = Store<T>(v, round);
      }
    }
  }
}

// Only float and signed char have a Store, so only these two are instantiated.
template void ComputeGridSample<float>(const float*, const float*, const std::string&, int, int,
                                       int, int, int, int, float*);
template void ComputeGridSample<signed char>(const signed char*, const float*, const std::string&,
                                             int, int, int, int, int, int, signed char*);

int GridSample::Init(const AttributeMap& attributes) {
  // The read's status is not returned; the value is then matched exactly and case-sensitively, so
  // "nchw" is refused.
  ReadValueWithDefault(attributes, &data_format_, "data_format", "NCHW", "GridSample");
  if (data_format_ != "NHWC" && data_format_ != "NCHW") {
    VANTO_OP_ERROR("GridSample") << "data format must be nchw or nhwc";
    return -1;
  }
  // sizes has no default, so a missing key fails here.
  return ReadValue(attributes, &sizes_, "sizes", "GridSample");
}

namespace {

template <typename T>
int Sample(const NDArray& in, const NDArray& grid, NDArray* out, const std::string& format, int n,
           int c, int h, int w, int out_h, int out_w) {
  const T* x = in.Dptr<T>();
  const float* g = grid.Dptr<float>();
  T* y = out->Dptr<T>();
  // Null data returns -1 without a message.
  if (x == nullptr || g == nullptr || y == nullptr) return -1;
  const int64_t points = int64_t{out_h} * out_w;
  // The grid and output may be larger than needed; only the first n x points pairs and n x c x
  // points values are used.
  if (int64_t{grid.Shape().ProdSize()} < int64_t{n} * points * 2) {
    VANTO_OP_ERROR("GridSample") << "input shape error";
    return -1;
  }
  if (int64_t{out->Shape().ProdSize()} < int64_t{n} * c * points) {
    VANTO_OP_ERROR("GridSample") << "output shape error";
    return -1;
  }
  ComputeGridSample(x, g, format, n, c, h, w, out_h, out_w, y);
  return 0;
}

}  // namespace

int GridSample::Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) {
  const NDArray& in = *inputs[0];
  const int dtype = in.dtype();
  if (dtype != kFloat32 && dtype != kInt8) {
    VANTO_OP_ERROR("GridSample") << "Unsupported data type for GridSample";
    return -1;
  }
  if (sizes_.size() < 2) {
    VANTO_OP_ERROR("GridSample") << "sizes should hold out_h and out_w";
    return -1;
  }
  // No output point (a size of 0, or one size negative): nothing to sample
  // or write. Two negative sizes name no output size at all.
  if (int64_t{sizes_[0]} * sizes_[1] <= 0) return 0;
  // Reached with a negative size only when both are negative, because their product is then
  // positive.
  if (sizes_[0] < 0 || sizes_[1] < 0) {
    VANTO_OP_ERROR("GridSample") << "sizes should not be negative";
    return -1;
  }
  // Because the size checks come first, an input of the wrong rank still returns 0 when there are
  // no output points.
  const TShape& xs = in.Shape();
  if (xs.ndim() != 4) {
    VANTO_OP_ERROR("GridSample") << "input shape error";
    return -1;
  }
  const bool nchw = data_format_ == "NCHW";
  const int n = static_cast<int>(xs[0]);
  // NHWC reads H, W and C from extents 1, 2 and 3.
  const int c = static_cast<int>(nchw ? xs[1] : xs[3]);
  const int h = static_cast<int>(nchw ? xs[2] : xs[1]);
  const int w = static_cast<int>(nchw ? xs[3] : xs[2]);
  if (dtype == kFloat32) {
    return Sample<float>(in, *inputs[1], outputs[0], data_format_, n, c, h, w, sizes_[0],
                         sizes_[1]);
  }
  // kInt8 is sampled as signed char.
  return Sample<signed char>(in, *inputs[1], outputs[0], data_format_, n, c, h, w, sizes_[0],
                             sizes_[1]);
}

VANTO_REGISTER_LAYER(GridSample);

}  // namespace dnn
}  // namespace vanto
